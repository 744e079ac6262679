// Identity proofs: a peer on an encrypted session shows that it holds the
// Ed25519 key whose derived node id is its node id, bound to this session and
// to a fresh challenge from the verifier, so the proof cannot be replayed to
// another verifier or on another session.
//
// Proof message, 133 bytes, signed by the prover:
//   [0..21) "zor-identity-proof-v1" | [21..53) verifier EntityId
//   [53..85) prover EntityId | [85..93) prover node id u64 LE
//   [93..101) session id u64 LE | [101..133) challenge
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/sharded_map.h"
#include "identity/entity.h"
#include "identity/keyed_hash.h"

namespace zor::identity {

inline constexpr size_t kProofMessageLen = 133;
inline constexpr uint64_t kChallengeLifetimeNanos = 30'000'000'000ull;  // 30 s
inline constexpr size_t kMaxChallengesPerProver = 4;
inline constexpr size_t kMaxChallengeProvers = 4096;

using Challenge = std::array<uint8_t, 32>;

// The verifier's pending challenges, by prover node id. At most 4 per prover
// (a fifth replaces the oldest) and 4096 provers; each lives 30 s on the
// monotonic clock.
class ChallengeStore {
 public:
  ChallengeStore();

  // A fresh challenge for the prover on this session, or none when the
  // store is full of live provers and this one is new. `now_nanos` is a
  // monotonic reading.
  std::optional<Challenge> issue(uint64_t prover_node_id, uint64_t session_id, uint64_t now_nanos);
  // True once for a live challenge matching the session and the 32 bytes
  // (compared in constant time), which is then removed.
  bool consume(uint64_t prover_node_id, uint64_t session_id, const Challenge& challenge, uint64_t now_nanos);

  size_t prover_count() const { return provers_.len(); }

 private:
  struct Pending {
    Challenge challenge{};
    uint64_t session_id = 0;
    uint64_t issued_at = 0;  // monotonic nanoseconds
  };
  static void drop_stale(std::vector<Pending>& list, uint64_t now);

  ShardedMap<uint64_t, std::vector<Pending>, RandomKeyedHash> provers_;
};

std::array<uint8_t, kProofMessageLen> proof_message(const EntityId& verifier, const EntityId& prover,
                                                    uint64_t prover_node_id, uint64_t session_id,
                                                    const Challenge& challenge);

// The prover's side: signs the proof message with its own id and node id.
// A public-only keypair cannot prove (PublicOnly).
Result<Signature, EntityError> prove_identity(const EntityKeypair& prover, const EntityId& verifier,
                                              uint64_t session_id, const Challenge& challenge);

// The outcome codes reported to the prover; the mesh adds its own (1 no live
// challenge, 2 no session, 5 another entity already recorded for the node).
enum class ProofOutcome : uint8_t {
  Verified = 0,
  NodeIdMismatch = 3,
  BadSignature = 4,
};

ProofOutcome verify_identity_proof(const EntityId& verifier, const EntityId& prover, uint64_t prover_node_id,
                                   uint64_t session_id, const Challenge& challenge,
                                   std::span<const uint8_t, 64> signature);

}  // namespace zor::identity
