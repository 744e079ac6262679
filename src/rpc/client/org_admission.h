// Organisation admission proofs on the caller's side: the signed proof a
// call to a protected service carries in its "zor-org-admission" header.
//
// The proof binds the exact request (its digest without the proof), the
// call id, the provider, a short expiry (1 to 30 s) and, for the streaming
// shapes, the Noise handshake hash of the session the frames ride. The
// statement signed is 304 bytes for a unary call (context
// "zor-org-call-v1") and 337 for a streaming one ("zor-org-stream-call-v1":
// the shape byte and the handshake hash appended); the callee rebuilds it
// from what it knows. Every refusal is Codec (Encode) with a message that
// begins "org admission: ", and nothing is sent.
#pragma once

#include "base/error.h"
#include "identity/entity.h"
#include "identity/org.h"
#include "rpc/client/call_error.h"
#include "rpc/wire/message.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zor::rpc {

enum class CallShape : std::uint8_t { Unary = 0, ServerStream = 1, ClientStream = 2, Duplex = 3 };

inline constexpr std::uint64_t kMaxProofTtlSecs = 30;
// The largest framed request one packet carries.
inline constexpr std::size_t kRequestPacketBudget = 8108;

// What the caller's organisation client hands to a call.
struct OrgProofIntent {
    std::optional<identity::OrgCapabilityGrant> grant;
    identity::OrgCertificate membership;
    identity::Bytes32 caller_org{};
    identity::Bytes32 provider_org{};
    identity::EntityId provider_entity;
    identity::Bytes32 capability{};  // org_capability_digest("zrpc:" + service)
    std::uint64_t ttl_secs = 30;
    identity::EntityKeypair signer;  // must hold its secret half
    identity::DispatcherGrant dispatcher_grant;
};

// The target's pinned entity must be the intent's provider. `pinned` is
// what the node holds for `target` (nullopt: nothing).
Result<void, RpcCallError> check_pinned_provider(const std::optional<identity::EntityId>& pinned,
                                                 std::uint64_t target, const OrgProofIntent& intent);

// The intent's capability must be the service's and its lifetime 1 to 30 s.
Result<void, RpcCallError> check_intent_for_service(const OrgProofIntent& intent, std::string_view service);

// Signs and appends the proof to `request`. `handshake_hash` is the Noise
// handshake hash of the session with the target (needed by the streaming
// shapes only); `wall_ns` the wall clock in ns since 1970 (0 before it).
// Failures before the header is appended leave the request unchanged.
Result<void, RpcCallError> finalize_org_admission(std::uint64_t call_id, const OrgProofIntent& intent,
                                                  RpcRequest& request, CallShape shape,
                                                  const std::optional<std::array<std::uint8_t, 32>>& handshake_hash,
                                                  std::uint64_t wall_ns);

// The framed size of a REQUEST carrying `request`: 48 + service + every
// header's name, value and 3 + body.
std::size_t framed_request_size(const RpcRequest& request);

}  // namespace zor::rpc
