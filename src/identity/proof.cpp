#include "identity/proof.h"

#include <algorithm>

#include "crypto/random.h"
#include "crypto/secret.h"
#include "identity/layout.h"
#include "platform/cpu.h"

namespace zor::identity {

namespace {

constexpr std::string_view kProofTag = "zor-identity-proof-v1";

// An instant that cannot be subtracted (a reading earlier than the issue
// time) counts as not expired.
bool is_stale(uint64_t issued_at, uint64_t now) { return now >= issued_at && now - issued_at >= kChallengeLifetimeNanos; }

}  // namespace

ChallengeStore::ChallengeStore() : provers_(platform::default_shard_count()) {}

void ChallengeStore::drop_stale(std::vector<Pending>& list, uint64_t now) {
  std::erase_if(list, [&](const Pending& p) { return is_stale(p.issued_at, now); });
}

std::optional<Challenge> ChallengeStore::issue(uint64_t prover, uint64_t session_id, uint64_t now) {
  if (!provers_.contains(prover) && provers_.len() >= kMaxChallengeProvers) {
    provers_.retain([&](const uint64_t&, std::vector<Pending>& list) {
      drop_stale(list, now);
      return !list.empty();
    });
    if (provers_.len() > kMaxChallengeProvers - 1) return std::nullopt;
  }
  // The generator ends the process when it fails: a challenge is never
  // predictable.
  Challenge c{};
  crypto::fill_random(c);
  provers_.entry(prover, [&](auto& e) {
    auto& list = e.or_insert_with([] { return std::vector<Pending>{}; });
    drop_stale(list, now);
    while (list.size() >= kMaxChallengesPerProver) list.erase(list.begin());
    list.push_back(Pending{c, session_id, now});
  });
  return c;
}

bool ChallengeStore::consume(uint64_t prover, uint64_t session_id, const Challenge& challenge, uint64_t now) {
  return provers_.entry(prover, [&](auto& e) {
    if (!e.occupied()) return false;
    auto& list = e.get();
    drop_stale(list, now);
    auto it = std::find_if(list.begin(), list.end(), [&](const Pending& p) {
      return p.session_id == session_id && crypto::constant_time_equal(p.challenge, challenge);
    });
    const bool found = it != list.end();
    if (found) list.erase(it);
    if (list.empty()) e.remove();
    return found;
  });
}

std::array<uint8_t, kProofMessageLen> proof_message(const EntityId& verifier, const EntityId& prover,
                                                    uint64_t prover_node_id, uint64_t session_id,
                                                    const Challenge& challenge) {
  return FixedLayout<kProofMessageLen>()
      .ascii(kProofTag)
      .bytes(verifier.bytes)
      .bytes(prover.bytes)
      .le(prover_node_id)
      .le(session_id)
      .bytes(challenge)
      .done();
}

Result<Signature, EntityError> prove_identity(const EntityKeypair& prover, const EntityId& verifier,
                                              uint64_t session_id, const Challenge& challenge) {
  return prover.try_sign(proof_message(verifier, prover.entity_id(), prover.node_id(), session_id, challenge));
}

ProofOutcome verify_identity_proof(const EntityId& verifier, const EntityId& prover, uint64_t prover_node_id,
                                   uint64_t session_id, const Challenge& challenge,
                                   std::span<const uint8_t, 64> signature) {
  if (derive_node_id(prover) != prover_node_id) return ProofOutcome::NodeIdMismatch;
  const auto msg = proof_message(verifier, prover, prover_node_id, session_id, challenge);
  if (!verify_entity_signature(prover, msg, signature)) return ProofOutcome::BadSignature;
  return ProofOutcome::Verified;
}

}  // namespace zor::identity
