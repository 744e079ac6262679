#include "rpc/client/org_admission.h"
#include "base/hex.h"

#include "crypto/blake3.h"
#include "rpc/wire/admission.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

namespace zor::rpc {

namespace {

RpcCallError refused(std::string message) {
    return RpcCallError::codec(CodecDirection::Encode, "org admission: " + std::move(message));
}

std::uint64_t expires_at(std::uint64_t wall_ns, std::uint64_t ttl_secs) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t ttl_ns = ttl_secs > kMax / 1'000'000'000ull ? kMax : ttl_secs * 1'000'000'000ull;
    return ttl_ns > kMax - wall_ns ? kMax : wall_ns + ttl_ns;
}

}  // namespace

Result<void, RpcCallError> check_pinned_provider(const std::optional<identity::EntityId>& pinned,
                                                 std::uint64_t target, const OrgProofIntent& intent) {
    if (!pinned) return Err(refused("target " + hex_0x(target) + " has no pinned entity to bind the proof to"));
    if (*pinned != intent.provider_entity)
        return Err(refused("proof provider does not match the pinned entity of target " + hex_0x(target)));
    return {};
}

Result<void, RpcCallError> check_intent_for_service(const OrgProofIntent& intent, std::string_view service) {
    if (identity::org_capability_digest("zrpc:" + std::string(service)) != intent.capability)
        return Err(refused("intent capability does not match the invoked service `" + std::string(service) + "`"));
    if (intent.ttl_secs == 0 || intent.ttl_secs > kMaxProofTtlSecs)
        return Err(refused("proof TTL " + std::to_string(intent.ttl_secs) + "s out of range (1..=" +
                           std::to_string(kMaxProofTtlSecs) + ")"));
    return {};
}

std::size_t framed_request_size(const RpcRequest& request) {
    std::size_t n = 48 + request.service.size() + request.body.size();
    for (const auto& h : request.headers) n += h.name.size() + h.value.size() + 3;
    return n;
}

Result<void, RpcCallError> finalize_org_admission(std::uint64_t call_id, const OrgProofIntent& intent,
                                                  RpcRequest& request, CallShape shape,
                                                  const std::optional<std::array<std::uint8_t, 32>>& handshake_hash,
                                                  std::uint64_t wall_ns) {
    if (std::any_of(request.headers.begin(), request.headers.end(),
                    [](const RpcHeader& h) { return h.name == kOrgAdmissionHeader; }))
        return Err(refused("request already carries a zor-org-admission header"));
    const bool streaming = shape != CallShape::Unary;
    if (auto ok = check_intent_for_service(intent, request.service); !ok) return Err(std::move(ok.error()));
    auto digest = org_request_digest(request);
    if (!digest) return Err(refused("request digest failed: " + digest.error().display()));
    const std::uint64_t expiry = expires_at(wall_ns, intent.ttl_secs);
    if (streaming && !handshake_hash)
        return Err(refused(
            "a streaming proof must bind the Noise handshake hash of the exact session it rides (\u00a71.3)"));
    if (intent.signer.is_read_only()) return Err(refused("the signer holds no secret key"));

    identity::OrgCallBinding call;
    call.dispatcher_org = intent.caller_org;
    call.caller = intent.signer.entity_id().bytes;
    call.provider_org = intent.provider_org;
    call.provider_node = intent.provider_entity.bytes;
    call.call_id = call_id;
    call.capability = intent.capability;
    call.expiry_nanos = expiry;
    call.certificate_hash = crypto::blake3_hash(intent.membership.to_bytes());
    call.dispatcher_hash = crypto::blake3_hash(intent.dispatcher_grant.to_bytes());
    if (intent.grant) call.grant_hash = crypto::blake3_hash(intent.grant->to_bytes());
    call.request_digest = *digest;

    identity::OrgAdmissionProof proof;
    proof.certificate = intent.membership;
    proof.dispatcher = intent.dispatcher_grant;
    proof.grant = intent.grant;
    proof.expiry_nanos = expiry;
    std::vector<std::uint8_t> encoded;
    if (streaming) {
        identity::OrgStreamCallBinding stream{call, static_cast<std::uint8_t>(shape), *handshake_hash};
        const identity::Bytes32 d = stream.digest();
        auto sig = intent.signer.try_sign(d);
        if (!sig) return Err(refused("signing failed"));
        proof.signature = *sig;
        proof.stream_kind = static_cast<std::uint8_t>(shape);
        proof.session_binding = *handshake_hash;
        encoded = proof.encode_stream_call();
    } else {
        const identity::Bytes32 d = call.digest();
        auto sig = intent.signer.try_sign(d);
        if (!sig) return Err(refused("signing failed"));
        proof.signature = *sig;
        encoded = proof.encode_call();
    }
    if (encoded.size() > identity::kMaxAdmissionProofLen) return Err(refused("proof encode failed: invalid wire format"));

    request.headers.push_back({std::string(kOrgAdmissionHeader), std::string(encoded.begin(), encoded.end())});
    if (auto bounds = check_request_wire_bounds(request); !bounds)
        return Err(refused("finalized request exceeds wire bounds: " + bounds.error().display()));
    if (const std::size_t framed = framed_request_size(request); framed > kRequestPacketBudget)
        return Err(refused("the finalized request is " + std::to_string(framed) +
                           " bytes with the signed admission proof on it, over the " +
                           std::to_string(kRequestPacketBudget) +
                           "-byte per-packet budget; a frame that large is never delivered, so it is refused here"));
    return {};
}

}  // namespace zor::rpc
