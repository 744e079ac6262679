#pragma once
// The subnet admission messages (subprotocol 0x0A02). Every message is
// one event: byte 0 the type, bytes 1..9 the exchange nonce (u64 LE) that
// answers repeat.
//   1 ChallengeRequest   9 bytes
//   2 Challenge          81: verifier entity id (32), session generation
//                        u64, challenge (32)
//   3 Presentation       249 + L: presentation (238), L u16 (<= 4096),
//                        canonical credential set (L)
//   4 Result             10: 255 admitted, else a reason code 0..23
//   5 Release            45: authority (32), subnet u32
//   6 ReleaseResult      10: 1 removed, 0 not found
// decode applies every check the dispatcher makes before anything else sees
// a message; a message that fails one is dropped without a reply.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "identity/subnet_grant.h"
#include "mesh/subnet/authority_config.h"
#include "mesh/subnet/subnet_id.h"

namespace zor::mesh {

inline constexpr std::uint16_t kSubprotocolSubnetAdmission = 0x0A02;
inline constexpr std::size_t kAdmissionMaxCredentialSetLen = 4096;

struct AdmissionChallengeRequest {
    friend bool operator==(const AdmissionChallengeRequest&, const AdmissionChallengeRequest&) = default;
};
struct AdmissionChallenge {
    identity::SubnetEntityId verifier{};
    std::uint64_t session_generation = 0;
    std::array<std::uint8_t, 32> challenge{};
    friend bool operator==(const AdmissionChallenge&, const AdmissionChallenge&) = default;
};
struct AdmissionPresentation {
    identity::SubnetPresentation presentation;
    std::vector<std::uint8_t> credential_set;  // canonical encoding, as sent
    identity::SubnetCredentialSet decoded;     // its decoding
    friend bool operator==(const AdmissionPresentation&, const AdmissionPresentation&) = default;
};
struct AdmissionResult {
    std::uint8_t code = 0;  // kSubnetSuccessByte or a reason code
    friend bool operator==(const AdmissionResult&, const AdmissionResult&) = default;
};
struct AdmissionRelease {
    SubnetAuthorityId authority{};
    SubnetId subnet;
    friend bool operator==(const AdmissionRelease&, const AdmissionRelease&) = default;
};
struct AdmissionReleaseResult {
    bool released = false;
    friend bool operator==(const AdmissionReleaseResult&, const AdmissionReleaseResult&) = default;
};

using AdmissionBody = std::variant<AdmissionChallengeRequest, AdmissionChallenge, AdmissionPresentation,
                                   AdmissionResult, AdmissionRelease, AdmissionReleaseResult>;

struct SubnetAdmissionMessage {
    std::uint64_t nonce = 0;
    AdmissionBody body;

    std::uint8_t type() const { return static_cast<std::uint8_t>(body.index() + 1); }
    bool is_request() const { return type() == 1 || type() == 3 || type() == 5; }

    std::vector<std::uint8_t> encode() const;
    // nullopt for anything the dispatcher drops.
    static std::optional<SubnetAdmissionMessage> decode(std::span<const std::uint8_t> bytes);

    friend bool operator==(const SubnetAdmissionMessage&, const SubnetAdmissionMessage&) = default;
};

}  // namespace zor::mesh
