// Identity proof messages (subprotocol 0x0A01), one per packet event.
// Integers little-endian; byte 0 is the kind, bytes 1..9 the nonce the
// prover chose for the request the message belongs to. Every kind has one
// exact length:
//
//   0 ChallengeRequest  9    nonce
//   1 Challenge         73   nonce | verifier entity id (32) | challenge (32)
//   2 Proof             137  nonce | prover entity id (32) | challenge (32) | Ed25519 signature (64)
//   3 Verdict           11   nonce | accepted (0/1) | refusal (0 none, else code + 1, code <= 5)
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "identity/entity.h"
#include "identity/proof.h"

namespace zor::mesh {

inline constexpr size_t kIdentityProofBufferLen = 144;

enum class IdentityProofRefusal : uint8_t {
    VerifierBusy = 0,
    NoLiveChallenge = 1,
    SessionReplaced = 2,
    SubjectMismatch = 3,
    BadSignature = 4,
    EntityAlreadyPinned = 5,
};

// "verifier busy", ..., and "no reason given" for none.
std::string_view refusal_text(std::optional<IdentityProofRefusal> r) noexcept;

struct ProofChallengeRequest {
    uint64_t nonce = 0;
};
struct ProofChallenge {
    uint64_t nonce = 0;
    identity::EntityId verifier;
    identity::Challenge challenge{};
};
struct ProofSubmission {
    uint64_t nonce = 0;
    identity::EntityId prover;
    identity::Challenge challenge{};
    identity::Signature signature{};
};
struct ProofVerdict {
    uint64_t nonce = 0;
    bool accepted = false;
    std::optional<IdentityProofRefusal> refusal;
};

using IdentityProofMessage = std::variant<ProofChallengeRequest, ProofChallenge, ProofSubmission, ProofVerdict>;

// The message's exact bytes (9, 73, 137 or 11).
std::vector<uint8_t> encode_identity_proof(const IdentityProofMessage& m);
// None for a short event, an unknown kind, a length other than the kind's,
// an accepted byte above 1 or a refusal byte above 6.
std::optional<IdentityProofMessage> decode_identity_proof(std::span<const uint8_t> event);

// What the dispatch hands a waiting prover: a Challenge or a Verdict.
using IdentityProofReply = std::variant<ProofChallenge, ProofVerdict>;

}  // namespace zor::mesh
