#include "identity/proof.h"

#include <gtest/gtest.h>

#include "test_keys.h"

namespace zor::identity {
namespace proof_test {

using namespace testing;

constexpr uint64_t kSec = 1'000'000'000ull;
constexpr uint64_t kT0 = 1000 * kSec;

TEST(ProofMessage, GoldenLayout) {
  Challenge c{};
  c.fill(0xcc);
  const auto m = proof_message(keypair_a().entity_id(), keypair_b().entity_id(), 0x0102030405060708ull, 0x2a, c);
  EXPECT_EQ(hex_encode(m), hex_encode(std::string_view("zor-identity-proof-v1")) + std::string(kPublicA) +
                               std::string(kPublicB) + "0807060504030201" + "2a00000000000000" +
                               std::string(64, 'c'));
}

TEST(IdentityProof, ProveThenVerify) {
  auto verifier = keypair_a();
  auto prover = keypair_b();
  Challenge c{};
  c[0] = 9;
  auto sig = prove_identity(prover, verifier.entity_id(), 77, c).value();
  EXPECT_EQ(verify_identity_proof(verifier.entity_id(), prover.entity_id(), prover.node_id(), 77, c, sig),
            ProofOutcome::Verified);
}

TEST(IdentityProof, Outcomes) {
  auto verifier = keypair_a();
  auto prover = keypair_b();
  Challenge c{};
  c[0] = 9;
  auto sig = prove_identity(prover, verifier.entity_id(), 77, c).value();
  const auto other = keypair_n(5).entity_id();
  // A good signature over a node id the entity does not derive to.
  EXPECT_EQ(verify_identity_proof(verifier.entity_id(), prover.entity_id(), prover.node_id() + 1, 77, c, sig),
            ProofOutcome::NodeIdMismatch);
  EXPECT_EQ(verify_identity_proof(other, prover.entity_id(), prover.node_id(), 77, c, sig),
            ProofOutcome::BadSignature);
  EXPECT_EQ(verify_identity_proof(verifier.entity_id(), prover.entity_id(), prover.node_id(), 78, c, sig),
            ProofOutcome::BadSignature);
  Challenge c2 = c;
  c2[1] = 1;
  EXPECT_EQ(verify_identity_proof(verifier.entity_id(), prover.entity_id(), prover.node_id(), 77, c2, sig),
            ProofOutcome::BadSignature);
  EXPECT_EQ(verify_identity_proof(verifier.entity_id(), not_a_point(), derive_node_id(not_a_point()), 77, c, sig),
            ProofOutcome::BadSignature);
  EXPECT_FALSE(prove_identity(EntityKeypair::public_only(prover.entity_id()), verifier.entity_id(), 77, c));
}

TEST(ChallengeStore, ConsumeOnceOnTheRightSessionWithinLifetime) {
  ChallengeStore store;
  auto c = store.issue(5, 100, kT0).value();
  EXPECT_FALSE(store.consume(5, 101, c, kT0));  // another session
  EXPECT_FALSE(store.consume(6, 100, c, kT0));  // another prover
  EXPECT_TRUE(store.consume(5, 100, c, kT0 + kSec));
  EXPECT_FALSE(store.consume(5, 100, c, kT0 + kSec));  // used
  EXPECT_EQ(store.prover_count(), 0u);

  auto late = store.issue(5, 100, kT0).value();
  EXPECT_FALSE(store.consume(5, 100, late, kT0 + 30 * kSec));  // 30 s old: stale
  auto early = store.issue(5, 100, kT0).value();
  EXPECT_TRUE(store.consume(5, 100, early, kT0 + 30 * kSec - 1));
  // A clock reading before the issue time counts as not expired.
  auto odd = store.issue(5, 100, kT0).value();
  EXPECT_TRUE(store.consume(5, 100, odd, kT0 - kSec));
}

TEST(ChallengeStore, FifthChallengeDropsTheOldest) {
  ChallengeStore store;
  std::vector<Challenge> issued;
  for (int i = 0; i < 5; ++i) issued.push_back(store.issue(5, 100, kT0 + static_cast<uint64_t>(i)).value());
  EXPECT_FALSE(store.consume(5, 100, issued[0], kT0 + 10));
  for (int i = 1; i < 5; ++i) EXPECT_TRUE(store.consume(5, 100, issued[i], kT0 + 10)) << i;
}

TEST(ChallengeStore, FullStoreRefusesNewProversOnly) {
  ChallengeStore store;
  for (uint64_t p = 0; p < kMaxChallengeProvers; ++p) ASSERT_TRUE(store.issue(p, 1, kT0));
  EXPECT_FALSE(store.issue(kMaxChallengeProvers, 1, kT0 + kSec));
  EXPECT_TRUE(store.issue(3, 1, kT0 + kSec));  // already tracked
  // Once the old challenges are stale, the sweep makes room.
  EXPECT_TRUE(store.issue(kMaxChallengeProvers, 1, kT0 + 31 * kSec));
  EXPECT_EQ(store.prover_count(), 1u);
}

}  // namespace proof_test
}  // namespace zor::identity
