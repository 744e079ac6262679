#include "bus/producer_nonce.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace zor::bus {
namespace producer_nonce_test {

namespace fs = std::filesystem;

class TempDir : public zor::testing::TempDir {
 public:
  TempDir() : zor::testing::TempDir("zor-nonce") {}
  size_t entries() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(path())) ++n;
    return n;
  }
};

void write_bytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST(ProducerNonceTest, ProcessNonceIsStableAndNonZero) {
  EXPECT_NE(process_nonce(), 0u);
  EXPECT_EQ(process_nonce(), process_nonce());
}

TEST(ProducerNonceTest, ReadsVersionOneLittleEndian) {
  TempDir dir;
  const fs::path p = dir.path() / "nonce";
  write_bytes(p, {1, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01});
  auto n = load_or_create_producer_nonce(p);
  ASSERT_TRUE(n.has_value()) << n.error().display();
  EXPECT_EQ(*n, 0x0102030405060708u);
  EXPECT_EQ(*load_or_create_producer_nonce(p), *n);
  write_bytes(p, {1, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(*load_or_create_producer_nonce(p), 0u);  // stored zero taken as it is
}

TEST(ProducerNonceTest, FormatErrors) {
  TempDir dir;
  const fs::path p = dir.path() / "nonce";
  const std::string shown = p.string();
  struct Case {
    std::vector<uint8_t> bytes;
    std::string message;
  };
  const Case cases[] = {
      {std::vector<uint8_t>(8, 1), "producer-nonce file at " + shown + " has length 8 (expected 9 for v1)"},
      {std::vector<uint8_t>(10, 1), "producer-nonce file at " + shown + " has length 10 (expected 9 for v1)"},
      {std::vector<uint8_t>(4096, 1), "producer-nonce file at " + shown + " has length 4096 (expected 9 for v1)"},
      {{}, "producer-nonce file at " + shown + " has length 0 (expected 9 for v1)"},
      {{2, 0, 0, 0, 0, 0, 0, 0, 0}, "producer-nonce file at " + shown + " has unknown version byte 0x02"},
      {{0xab, 0, 0, 0, 0, 0, 0, 0, 0}, "producer-nonce file at " + shown + " has unknown version byte 0xab"},
  };
  for (const auto& tc : cases) {
    write_bytes(p, tc.bytes);
    auto r = load_or_create_producer_nonce(p);
    ASSERT_FALSE(r.has_value()) << tc.message;
    EXPECT_EQ(r.error().kind, IoError::Kind::InvalidData);
    EXPECT_EQ(r.error().display(), tc.message);
  }
}

TEST(ProducerNonceTest, CreatesMissingFileAtomically) {
  TempDir dir;
  const fs::path p = dir.path() / "nonce";
  auto n = load_or_create_producer_nonce(p);
  ASSERT_TRUE(n.has_value()) << n.error().display();
  EXPECT_NE(*n, 0u);
  const auto bytes = read_bytes(p);
  ASSERT_EQ(bytes.size(), 9u);
  EXPECT_EQ(bytes[0], 1);
  uint64_t stored = 0;
  for (int i = 0; i < 8; ++i) stored |= static_cast<uint64_t>(bytes[1 + i]) << (8 * i);
  EXPECT_EQ(stored, *n);
  EXPECT_EQ(dir.entries(), 1u);  // no temporary file left behind
  EXPECT_EQ(*load_or_create_producer_nonce(p), *n);
}

TEST(ProducerNonceTest, MissingDirectoryAndDirectoryPathFail) {
  TempDir dir;
  auto r = load_or_create_producer_nonce(dir.path() / "absent" / "nonce");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoError::Kind::NotFound);
  auto d = load_or_create_producer_nonce(dir.path());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().display(), "Is a directory (os error 21)");
}

}  // namespace producer_nonce_test
}  // namespace zor::bus
