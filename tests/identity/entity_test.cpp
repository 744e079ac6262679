#include "identity/entity.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "test_keys.h"

namespace zor::identity {
namespace entity_test {

using namespace testing;

TEST(EntityKeypair, SeedGivesTheSameIdAndHandles) {
  auto a = keypair_a();
  auto b = keypair_a();
  EXPECT_EQ(a.entity_id().hex(), kPublicA);
  EXPECT_EQ(a.entity_id(), b.entity_id());
  EXPECT_EQ(a.origin_hash(), b.origin_hash());
  EXPECT_EQ(a.node_id(), b.node_id());
  EXPECT_FALSE(a.is_read_only());
}

TEST(EntityKeypair, HandlesAreKeyedBlake2sOfTheId) {
  // Golden values: keyed BLAKE2s-256 (RFC 7693) with keys "oag-cmiy-xl-d0"
  // and "zor-origin-v1" over the RFC 8032 test-1 public key.
  auto kp = keypair_a();
  EXPECT_EQ(hex_encode(node_id_digest(kp.entity_id())),
            "1f1866b87d8ec6e47af4e673a3ac338bd953278f16f0dd1f41486529ff4cb2e1");
  EXPECT_EQ(kp.node_id(), 16485020156652034079ull);
  EXPECT_EQ(kp.origin_hash(), 13157881229218391009ull);
  EXPECT_EQ(derive_node_id(kp.entity_id()), kp.node_id());
  EXPECT_EQ(derive_origin_hash(kp.entity_id()), kp.origin_hash());
  EXPECT_NE(kp.node_id(), kp.origin_hash());
}

TEST(EntityKeypair, PublicOnlyCarriesHandlesButCannotSign) {
  auto full = keypair_a();
  auto pub = EntityKeypair::public_only(full.entity_id());
  EXPECT_TRUE(pub.is_read_only());
  EXPECT_EQ(pub.node_id(), full.node_id());
  EXPECT_EQ(pub.origin_hash(), full.origin_hash());
  const uint8_t msg[] = {1, 2, 3};
  auto r = pub.try_sign(msg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EntityError::Kind::PublicOnly);
  EXPECT_EQ(r.error().display(), "keypair is public-only; signing is not available");
  EXPECT_FALSE(pub.try_secret_bytes());
}

TEST(EntityKeypairDeathTest, SignOnPublicOnlyStopsTheProgram) {
  auto pub = EntityKeypair::public_only(keypair_a().entity_id());
  EXPECT_DEATH(pub.sign({}), "EntityKeypair::sign called on public-only keypair");
  EXPECT_DEATH(pub.secret_bytes(), "EntityKeypair::secret_bytes called on public-only keypair");
}

TEST(EntityKeypair, VerifyClassifiesFailures) {
  auto kp = keypair_a();
  const uint8_t msg[] = {'h', 'i'};
  auto sig = kp.sign(msg);
  EXPECT_TRUE(verify_entity_signature(kp.entity_id(), msg, sig));

  auto bad = sig;
  bad[10] ^= 1;
  EXPECT_EQ(verify_entity_signature(kp.entity_id(), msg, bad).error().kind, EntityError::Kind::InvalidSignature);
  const uint8_t other[] = {'h', 'o'};
  EXPECT_EQ(verify_entity_signature(kp.entity_id(), other, sig).error().kind, EntityError::Kind::InvalidSignature);
  EXPECT_EQ(verify_entity_signature(not_a_point(), msg, sig).error().kind, EntityError::Kind::InvalidPublicKey);
  EXPECT_EQ(verify_entity_signature(not_a_point(), msg, sig).error().display(), "invalid public key");

  // A small-order key with the neutral R and S = 0 satisfies the bare
  // equation for any message.
  Signature forged{};
  forged[0] = 1;
  EXPECT_EQ(verify_entity_signature(small_order_point(), msg, forged).error().kind,
            EntityError::Kind::InvalidSignature);
}

TEST(EntityKeypair, SecretNeverInDebugText) {
  auto kp = keypair_a();
  const std::string text = kp.debug();
  EXPECT_EQ(text.find(std::string(kSeedA).substr(0, 16)), std::string::npos);
  EXPECT_NE(text.find("[REDACTED]"), std::string::npos);
  EXPECT_EQ(kp.entity_id().debug(), "EntityId(d75a980182b10ab7...)");
}

TEST(EntityKeypair, CopiesShareOneKeypair) {
  auto a = keypair_a();
  auto b = a;
  EXPECT_TRUE(a.same_instance(b));
  EXPECT_EQ(hex_encode(b.secret_bytes().span()), kSeedA);
}

TEST(EntityKeypair, GenerateGivesDistinctKeys) {
  auto a = EntityKeypair::generate();
  auto b = EntityKeypair::generate();
  EXPECT_NE(a.entity_id(), b.entity_id());
  EXPECT_EQ(a.node_id(), derive_node_id(a.entity_id()));
}

TEST(ForkOrigin, IsXxh3OfTheLayout) {
  // parent 0x0102030405060708 LE, sequence 9 LE, "fork".
  const auto layout = unhex("0807060504030201" "0900000000000000" "666f726b");
  EXPECT_EQ(fork_origin(0x0102030405060708ull, 9), xxh3_64(layout));
  EXPECT_NE(fork_origin(0x0102030405060708ull, 9), fork_origin(0x0102030405060708ull, 10));
  EXPECT_EQ(fork_origin(5, 6), fork_origin(5, 6));
}

TEST(ForkChain, OriginMustMatch) {
  auto kp = keypair_a();
  EXPECT_TRUE(check_fork_chain_origin(kp, kp.origin_hash()));
  auto r = check_fork_chain_origin(kp, 0x1a2b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "fork chain origin 0x1a2b does not match keypair origin 0xb69a2f43b857a3e1");
}

}  // namespace entity_test
}  // namespace zor::identity
