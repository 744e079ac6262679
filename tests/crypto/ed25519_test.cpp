#include "crypto/ed25519.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/hex.h"
#include "crypto/sha2.h"

namespace zor::crypto {
namespace ed25519_test {

std::vector<uint8_t> unhex(std::string_view s) { return hex_decode(s).value(); }

template <size_t N>
std::array<uint8_t, N> unhex_array(std::string_view s) {
  return hex_decode_array<N>(s).value();
}

TEST(Sha2, KnownDigests) {
  EXPECT_EQ(hex_encode(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_encode(sha512("abc")),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

struct Rfc8032Case {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
constexpr Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& c : kRfc8032) {
    auto seed = unhex_array<32>(c.seed);
    auto key = Ed25519SigningKey::from_seed(seed);
    EXPECT_EQ(hex_encode(key.public_key()), c.public_key);
    auto msg = unhex(c.message);
    auto sig = key.sign(msg);
    EXPECT_EQ(hex_encode(sig), c.signature);
    EXPECT_TRUE(ed25519_verify_strict(key.public_key(), msg, sig).has_value());
  }
}

TEST(Ed25519, FlippedBitsAreRefused) {
  auto key = Ed25519SigningKey::from_seed(unhex_array<32>(kRfc8032[2].seed));
  auto msg = unhex(kRfc8032[2].message);
  auto sig = key.sign(msg);
  for (size_t i = 0; i < sig.size(); i += 7) {
    auto bad = sig;
    bad[i] ^= 0x01;
    EXPECT_EQ(ed25519_verify_strict(key.public_key(), msg, bad).error(), Ed25519Error::InvalidSignature) << i;
  }
  auto bad_msg = msg;
  bad_msg[0] ^= 0x80;
  EXPECT_EQ(ed25519_verify_strict(key.public_key(), bad_msg, sig).error(), Ed25519Error::InvalidSignature);
}

TEST(Ed25519, KeyThatIsNotACurvePointIsInvalidPublicKey) {
  std::array<uint8_t, 32> not_a_point{};
  not_a_point[0] = 2;  // y = 2 has no x on the curve
  EXPECT_FALSE(ed25519_point_decodes(not_a_point));
  std::array<uint8_t, 64> sig{};
  EXPECT_EQ(ed25519_verify_strict(not_a_point, {}, sig).error(), Ed25519Error::InvalidPublicKey);
}

TEST(Ed25519, SmallOrderKeyIsRefusedEvenWhenTheEquationHolds) {
  // The neutral point as key and as R with S = 0 satisfies [S]B = R + [k]A for
  // every message; only the strict checks stop it.
  std::array<uint8_t, 32> identity{};
  identity[0] = 1;
  EXPECT_TRUE(ed25519_point_decodes(identity));
  std::array<uint8_t, 64> sig{};
  sig[0] = 1;
  EXPECT_EQ(ed25519_verify_strict(identity, unhex("00"), sig).error(), Ed25519Error::InvalidSignature);
}

TEST(Ed25519, NonCanonicalScalarIsRefused) {
  // S + L verifies under the plain equation (it is S modulo L) but is not
  // below the group order.
  auto key = Ed25519SigningKey::from_seed(unhex_array<32>(kRfc8032[0].seed));
  auto sig = key.sign(std::string_view{});
  const auto order = unhex_array<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    unsigned v = sig[32 + i] + order[i] + carry;
    sig[32 + i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_EQ(ed25519_verify_strict(key.public_key(), {}, sig).error(), Ed25519Error::InvalidSignature);
}

TEST(Ed25519, MovedFromKeyHoldsNoSecret) {
  auto key = Ed25519SigningKey::from_seed(unhex_array<32>(kRfc8032[0].seed));
  auto moved = std::move(key);
  const std::array<uint8_t, 32> zero{};
  EXPECT_TRUE(std::equal(key.seed().begin(), key.seed().end(), zero.begin()));  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(hex_encode(moved.seed()), kRfc8032[0].seed);
  EXPECT_EQ(moved.debug(), "Ed25519SigningKey([REDACTED])");
}

}  // namespace ed25519_test
}  // namespace zor::crypto
