#include <gtest/gtest.h>

#include "vopex/disk_support.h"
#include "vopex/manager.h"

namespace zor::vopex {
namespace retention_test {

namespace fs = std::filesystem;
channel::ChannelName chan(std::string_view s) { return *channel::ChannelName::make(s); }
std::span<const uint8_t> sp(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::vector<uint64_t> seqs_of(VopexFile& f) {
  std::vector<uint64_t> out;
  for (auto& e : f.read_range(0, UINT64_MAX)) out.push_back(e.seq);
  return out;
}
std::vector<uint64_t> range(uint64_t a, uint64_t b) {
  std::vector<uint64_t> v;
  for (uint64_t i = a; i < b; ++i) v.push_back(i);
  return v;
}

TEST(VopexRetention, EventLimitActsPastAnEighthOfSlack) {
  Vopex v;
  VopexFileConfig c;
  c.retention_max_events = 8;
  auto f = *v.open_file(chan("r/heap"), c);
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(f->append(sp("e" + std::to_string(i))));
  EXPECT_EQ(f->len(), 9u);  // 8 + 8/8: still within the slack
  ASSERT_TRUE(f->append(sp("e9")));
  EXPECT_EQ(seqs_of(*f), range(2, 10));
  EXPECT_EQ(f->read_range(2, 3)[0].payload.view(), "e2");
  EXPECT_EQ(f->next_seq(), 10u);
}

TEST(VopexRetention, ByteLimitCountsPayloadAndRecord) {
  Vopex v;
  VopexFileConfig c;
  c.retention_max_bytes = 1000;  // 8 entries of 100 + 20 fit, 9 do not
  auto f = *v.open_file(chan("r/bytes"), c);
  std::string p(100, 'b');
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(f->append(sp(p)));  // 1200 > 1125 at the 10th
  EXPECT_EQ(seqs_of(*f), range(2, 10));
}

TEST(VopexRetention, PersistentCompactionWritesTheNextGeneration) {
  test::TempDir t;
  VopexOptions o;
  o.persistent_dir = t.path();
  VopexFileConfig c;
  c.persistent = true;
  c.retention_max_events = 8;
  fs::path dir = t.path() / "r" / "disk";
  {
    Vopex v(o);
    auto f = *v.open_file(chan("r/disk"), c);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(f->append(sp("payload-" + std::to_string(i))));
    EXPECT_EQ(seqs_of(*f), range(2, 10));
    EXPECT_EQ(decode_manifest(test::read_bytes(dir / "manifest")), 2u);
    EXPECT_FALSE(fs::exists(dir / "v0000000001"));
    ASSERT_TRUE(f->append(sp("payload-10")));  // appends go on in the new generation
    ASSERT_TRUE(f->compact_to(3));
    EXPECT_EQ(seqs_of(*f), range(5, 11));
  }
  Vopex v(o);
  auto f = *v.open_file(chan("r/disk"), c);
  auto evs = f->read_range(0, UINT64_MAX);
  ASSERT_EQ(evs.size(), 6u);
  for (size_t i = 0; i < evs.size(); ++i) {
    EXPECT_EQ(evs[i].seq, 5 + i);
    EXPECT_EQ(evs[i].payload.view(), "payload-" + std::to_string(5 + i));
  }
  EXPECT_EQ(decode_manifest(test::read_bytes(dir / "manifest")), 3u);
  EXPECT_EQ(fs::file_size(dir / "v0000000003" / "idx"), 6u * 20);
}

// Dropping every event of a persistent log would lose its next sequence
// on reopen (the files record none apart from the events): the newest one
// stays, and a reopened log goes on where it stopped.
TEST(VopexRetention, PersistentLogKeepsItsNewestEventAcrossReopen) {
  test::TempDir t;
  VopexOptions o;
  o.persistent_dir = t.path();
  VopexFileConfig c;
  c.persistent = true;
  c.retention_max_bytes = 50;  // less than one event of 100 bytes and its record
  const std::string p(100, 'z');
  {
    Vopex v(o);
    auto f = *v.open_file(chan("r/empty"), c);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(f->append(sp(p + std::to_string(i))));
    EXPECT_EQ(seqs_of(*f), range(3, 4));
    ASSERT_TRUE(f->compact_to(10));
    EXPECT_EQ(seqs_of(*f), range(3, 4));
  }
  Vopex v(o);
  auto f = *v.open_file(chan("r/empty"), c);
  EXPECT_EQ(f->next_seq(), 4u);
  auto s = f->append(sp("after"));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, 4u);
}

}  // namespace retention_test
}  // namespace zor::vopex
