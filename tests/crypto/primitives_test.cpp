#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/hex.h"
#include "crypto/aead.h"
#include "crypto/blake2s.h"
#include "crypto/blake3.h"
#include "crypto/random.h"
#include "crypto/secret.h"
#include "crypto/x25519.h"

namespace zor::crypto {
namespace primitives_test {

std::vector<uint8_t> unhex(std::string_view h) { return *hex_decode(h); }
template <size_t N>
std::array<uint8_t, N> unhex_n(std::string_view h) { return *hex_decode_array<N>(h); }
Key32 key_from_hex(std::string_view h) { return Key32(std::span<const uint8_t, 32>(unhex_n<32>(h))); }
std::span<const uint8_t> as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Secret, NeverPrintsItsBytes) {
  Key32 k = key_from_hex("0101010101010101010101010101010101010101010101010101010101010101");
  std::ostringstream os;
  os << k;
  EXPECT_EQ(os.str(), "[REDACTED]");
  EXPECT_EQ(k.debug(), "[REDACTED]");
  EXPECT_EQ(::testing::PrintToString(k), "[REDACTED]");
}

TEST(Secret, MoveWipesTheSource) {
  Key32 a = key_from_hex("0202020202020202020202020202020202020202020202020202020202020202");
  Key32 b = std::move(a);
  EXPECT_TRUE(a.is_zero());  // NOLINT(bugprone-use-after-move): the wipe is the point
  EXPECT_FALSE(b.is_zero());
  EXPECT_FALSE(a == b);
}

TEST(Random, FillsAndDiffers) {
  std::array<uint8_t, 32> a{}, b{};
  fill_random(a);
  fill_random(b);
  EXPECT_NE(a, b);
  EXPECT_NE(random_u64(), random_u64());
}

// RFC 7748, section 6.1.
TEST(X25519, Rfc7748KeyAgreement) {
  const auto alice = StaticKeypair::from_secret(key_from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  const auto bob = StaticKeypair::from_secret(key_from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  EXPECT_EQ(hex_encode(alice.public_key), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_encode(bob.public_key), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto ab = x25519_dh(alice.secret_key, bob.public_key);
  auto ba = x25519_dh(bob.secret_key, alice.public_key);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(hex_encode(ab->span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_TRUE(*ab == *ba);
}

TEST(X25519, AllZeroResultIsRefused) {
  const auto kp = StaticKeypair::generate();
  // The identity point and a point of order 8: both force an all-zero result.
  for (auto pub : {std::string(64, '0'), std::string("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")}) {
    auto r = x25519_dh(kp.secret_key, unhex_n<32>(pub));
    ASSERT_FALSE(r) << pub;
    EXPECT_EQ(r.error().kind, CryptoError::Kind::InvalidKey);
  }
}

TEST(X25519, GeneratedKeypairsAreDistinctAndConsistent) {
  const auto a = StaticKeypair::generate();
  const auto b = StaticKeypair::generate();
  EXPECT_NE(a.public_key, b.public_key);
  EXPECT_EQ(StaticKeypair::from_secret(a.secret_key).public_key, a.public_key);
}

// RFC 8439, section 2.8.2.
TEST(Aead, Rfc8439SealAndOpen) {
  const Key32 key = key_from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = unhex_n<12>("070000004041424344454647");
  const auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
  std::vector<uint8_t> buf(text.begin(), text.end());
  const ChaCha20Poly1305 aead(key);
  const AeadTag tag = aead.seal_in_place(nonce, ad, buf);
  EXPECT_EQ(hex_encode(tag), "1ae10b594f09e26a7e902ecbd0600691");
  EXPECT_EQ(hex_encode(std::span(buf).first(16)), "d31a8d34648e60db7b86afbc53ef7ec2");
  EXPECT_EQ(hex_encode(std::span(buf).last(2)), "6116");

  std::vector<uint8_t> tampered = buf;
  tampered[5] ^= 1;
  EXPECT_FALSE(aead.open_in_place(nonce, ad, tampered, tag));
  EXPECT_EQ(tampered, std::vector<uint8_t>(buf.size(), 0)) << "a failed open leaves nothing behind";

  auto bad_ad = ad;
  bad_ad[0] ^= 1;
  auto copy = buf;
  EXPECT_FALSE(aead.open_in_place(nonce, bad_ad, copy, tag));
  ASSERT_TRUE(aead.open_in_place(nonce, ad, buf, tag));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), text);
}

TEST(Aead, XChaChaRoundTripAndMatchesLibsodiumCombinedForm) {
  Key32 key;
  fill_random(key.span());
  XChaChaNonce nonce{};
  fill_random(nonce);
  const auto ad = as_bytes("header");
  std::vector<uint8_t> buf(1000, 0x5a);
  const XChaCha20Poly1305 aead(key);
  const AeadTag tag = aead.seal_in_place(nonce, ad, buf);

  // The combined form of the same library is ciphertext || tag.
  std::vector<uint8_t> plain(1000, 0x5a), combined(1000 + 16);
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(combined.data(), &clen, plain.data(), plain.size(), ad.data(), ad.size(),
                                             nullptr, nonce.data(), key.data());
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), combined.begin()));
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), combined.begin() + 1000));

  auto copy = buf;
  nonce[23] ^= 1;
  EXPECT_FALSE(aead.open_in_place(nonce, ad, copy, tag));
  nonce[23] ^= 1;
  ASSERT_TRUE(aead.open_in_place(nonce, ad, buf, tag));
  EXPECT_EQ(buf, plain);
}

// RFC 7693 Appendix B and the reference implementation's keyed KAT.
TEST(Blake2s, StandardVectors) {
  EXPECT_EQ(hex_encode(blake2s_256(as_bytes("abc"))), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(hex_encode(blake2s_256(as_bytes(""))), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
  EXPECT_EQ(hex_encode(blake2s_256({as_bytes("a"), as_bytes(""), as_bytes("bc")})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  const auto key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(hex_encode(blake2s_256_keyed(key, {}).span()),
            "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
}

TEST(Blake2s, HmacHashesKeysLongerThanABlock) {
  std::vector<uint8_t> long_key(100, 0x42);
  const auto hashed = blake2s_256(long_key);
  EXPECT_TRUE(hmac_blake2s(long_key, {as_bytes("msg")}) == hmac_blake2s(hashed, {as_bytes("msg")}));
  EXPECT_FALSE(hmac_blake2s(long_key, {as_bytes("msg")}) == hmac_blake2s(long_key, {as_bytes("msh")}));
  // Parts are concatenated.
  EXPECT_TRUE(hmac_blake2s(hashed, {as_bytes("ms"), as_bytes("g")}) == hmac_blake2s(hashed, {as_bytes("msg")}));
}

// BLAKE3 is checked against the b3sum tool on the same bytes, across the
// chunk (1024) and SIMD batch boundaries.
class B3sum : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::system("command -v b3sum >/dev/null 2>&1"), 0) << "b3sum is missing (scripts/setup installs it)";
    dir_ = std::filesystem::temp_directory_path() / ("zor-b3-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string b3sum(const std::vector<uint8_t>& data, const std::string& args, const std::string& stdin_file = "") {
    const auto path = dir_ / "input";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    std::string cmd = "b3sum --no-names " + args + " " + path.string();
    if (!stdin_file.empty()) cmd += " < " + stdin_file;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {};
    char line[256] = {};
    std::string out = std::fgets(line, sizeof line, p) ? std::string(line) : std::string();
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  std::filesystem::path dir_;
};

TEST_F(B3sum, HashKeyedAndDeriveKeyMatchTheTool) {
  Key32 key;
  fill_random(key.span());
  const auto key_path = dir_ / "key";
  std::ofstream(key_path, std::ios::binary).write(reinterpret_cast<const char*>(key.data()), 32);
  for (size_t len : {0u, 1u, 1023u, 1024u, 1025u, 4096u * 4 + 3u, 200000u}) {
    std::vector<uint8_t> data(len);
    for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(i % 251);
    EXPECT_EQ(hex_encode(blake3_hash(data)), b3sum(data, "")) << len;
    EXPECT_EQ(hex_encode(blake3_keyed(key, data)), b3sum(data, "--keyed", key_path.string())) << len;
    EXPECT_EQ(hex_encode(blake3_derive_key("zor test context", data).span()),
              b3sum(data, "--derive-key 'zor test context'"))
        << len;
    Blake3Hasher inc;
    inc.update(std::span(data).first(len / 3));
    inc.update(std::span(data).subspan(len / 3));
    EXPECT_EQ(inc.finalize(), blake3_hash(data)) << len;
  }
}

}  // namespace primitives_test
}  // namespace zor::crypto
