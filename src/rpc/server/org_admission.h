// The organisation admission gate: whether one REQUEST to an
// organisation-protected service may run. It registers the call with the
// node's RPC server state first (so duplicates and limits cost nothing
// more), then checks the request, the node's authority, the sender's
// failure bucket, the caller's admission proof (certificate, dispatcher
// grant, optional grant, freshness, signature over the call binding), that
// nothing changed under it, the replay cache and the service's predicate,
// and starts the call. The answer is the admitted call or one refusal code;
// the caller of the gate sends only the code's bucket and charges the
// sender for every code but 29 and 255.
#pragma once

#include "mesh/org/admission_replay.h"
#include "mesh/rpc_server_state.h"
#include "rpc/server/gate.h"
#include "rpc/wire/message.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zor::mesh {
struct NodeAuthority;
}

namespace zor::rpc {

// Refusal codes, in the numbering the server's call start shares.
enum class OrgRefusal : std::uint16_t {
    AccessUnset = 0,
    ProofMissing = 1,
    ProofDuplicated = 2,
    Malformed = 3,
    UnaryShapeMismatch = 4,
    StreamShapeMismatch = 5,
    SessionBindingMismatch = 6,
    CallInFlight = 8,
    ServerBusy = 9,
    CertificateNotCaller = 12,
    DispatcherOrgMismatch = 13,
    GrantNotAllowed = 14,
    GrantMissing = 15,
    GrantIssuerMismatch = 16,
    CallerOrgMismatch = 17,
    GrantLacksInvoke = 18,
    GrantCapabilityMismatch = 19,
    GrantTargetMismatch = 20,
    DispatcherGrantMismatch = 21,
    DispatcherGrantInvalid = 22,
    CertificateInvalid = 23,
    CertificateRevoked = 24,
    GrantInvalid = 25,
    ProofStale = 26,
    SignatureInvalid = 27,
    AuthorityUnavailable = 28,
    SessionStale = 29,
    ProofReplayed = 30,
    CallIdReused = 31,
    ReplayCacheFull = 32,
    ReplayCallerFull = 33,
    ReplayOrgFull = 34,
    ReplayPoolFull = 35,
    AccessDenied = 36,
    RateLimited = 255,
};

// Whether a refusal is charged to the sender's failure bucket.
inline bool refusal_is_charged(std::uint16_t code) { return code != 29 && code != 255; }

inline constexpr std::uint32_t kGrantRightInvoke = 2;

// The verified caller, 160 bytes: caller entity, acting organisation (the
// certificate's), provider organisation (this node's owner), provider node
// (this node's entity), capability digest of the service.
using VerifiedCaller = std::array<std::uint8_t, 160>;

enum class OrgAccess : std::uint8_t { Unset = 0, SameOrg = 1, Granted = 2 };

struct OrgRegistration {
    OrgAccess access = OrgAccess::Unset;
    bool audience_bound = false;
    // May the verified caller run? Empty: everyone verified may.
    std::function<bool(const VerifiedCaller&)> predicate;
};

// The request and where it came from, as the serve loop resolved them.
struct OrgCallRequest {
    Bytes payload;  // 32-byte frame prefix, then the REQUEST encoding
    std::uint64_t call_id = 0;
    EntityBytes caller{};
    std::string service;
    OrgRegistration registration;
    mesh::AdmissionClock clock;
    std::uint8_t service_kind = 0;  // 0 unary; 1..3 the stream kinds
    std::uint64_t sender = 0;       // node id
    std::uint64_t session = 0;
    // The peer binding the sender's current session carries (kind 0 or 1).
    std::optional<std::pair<std::uint8_t, EntityBytes>> session_binding;
    // Arrived on the sender's current session, which carries a binding.
    bool session_current = false;
};

// What the gate reads of the node.
class OrgGateNode {
public:
    virtual ~OrgGateNode() = default;
    virtual EntityBytes own_entity() const = 0;
    virtual bool shutting_down() const = 0;
    virtual bool session_retired(std::uint64_t sender, std::uint64_t session) const = 0;
    // The installed node authority; null when none.
    virtual std::shared_ptr<const mesh::NodeAuthority> authority() const = 0;
    // The service's audience resolves now / is still the one resolved.
    virtual bool audience_resolves() const = 0;
    virtual bool audience_current() const = 0;
};

struct OrgGate {
    std::shared_ptr<mesh::RpcServerState> state;
    std::shared_ptr<mesh::AdmissionReplayCache> replay;
    std::shared_ptr<AdmissionFailureLimiter> limiter;
    std::shared_ptr<OrgGateNode> node;
};

struct AdmittedOrgCall {
    VerifiedCaller verified{};
    mesh::CallAdmission admission;  // the activated record
    EntityBytes org{};
    EntityBytes member{};
    std::uint32_t generation = 0;
    // Certificate, dispatcher grant, grant (when used), owner certificate:
    // each not_after in nanoseconds; nullopt when it does not fit 64 bits.
    std::vector<std::optional<std::uint64_t>> credential_expiry;
    RpcRequest request;
    std::uint8_t stream_kind = 0;
};

using OrgAdmission = std::variant<AdmittedOrgCall, OrgRefusal>;

OrgAdmission admit_org_call(const OrgGate& gate, OrgCallRequest request);

// The stream kind a request's flags give: bit 0 = 0x02, bit 1 = 0x10.
std::uint8_t request_stream_kind(std::uint16_t flags);

}  // namespace zor::rpc
