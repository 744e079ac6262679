#include "rpc/server/org_admission.h"
#include "base/saturating.h"

#include "crypto/blake3.h"
#include "identity/org.h"
#include "mesh/authority/node_authority.h"
#include "mesh/authority/revocation_store.h"
#include "rpc/wire/admission.h"
#include "rpc/wire/frame.h"

#include <algorithm>
#include <cstring>

namespace zor::rpc {

namespace {

using R = OrgRefusal;
constexpr std::uint64_t kNanosPerSec = 1'000'000'000ull;
constexpr std::uint64_t kMaxSkewSecs = 300;

std::optional<std::uint64_t> secs_to_nanos(std::uint64_t s) {
    if (s > UINT64_MAX / kNanosPerSec) return std::nullopt;
    return s * kNanosPerSec;
}

std::optional<OrgRefusal> refusal_of(mesh::AdmissionRefusal r) {
    return static_cast<OrgRefusal>(static_cast<std::uint16_t>(r));
}

// What step 10 recorded, compared by identity at step 25.
struct AuthoritySnapshot {
    std::shared_ptr<const mesh::NodeAuthority> authority;
    std::shared_ptr<mesh::RevocationStore> store;
    std::uint64_t publish_generation = 0;
};

bool store_usable(const mesh::RevocationStore& store) {
    return !store.publish_overflowed() && !mesh::revocation_poisoned(store.path(), store.sidecar());
}

}  // namespace

std::uint8_t request_stream_kind(std::uint16_t flags) {
    return static_cast<std::uint8_t>(((flags & FLAG_RPC_STREAMING_RESPONSE) ? 1 : 0) |
                                     ((flags & FLAG_RPC_CLIENT_STREAMING_REQUEST) ? 2 : 0));
}

OrgAdmission admit_org_call(const OrgGate& gate, OrgCallRequest in) {
    const std::uint64_t now_ns = in.clock.wall_nanos;
    const std::uint64_t now_s = now_ns / kNanosPerSec;
    const auto now_i = in.clock.mono;

    // Registration: the cheap structural refusals first.
    if (!in.session_current) return R::SessionStale;
    // A server built without the node's side of the gate has no authority to
    // check a proof against.
    if (!gate.node || !gate.state || !gate.limiter || !gate.replay) return R::AuthorityUnavailable;
    auto& node = *gate.node;
    if (node.session_retired(in.sender, in.session)) return R::SessionStale;
    if (node.shutting_down()) return R::AuthorityUnavailable;
    auto reserved = gate.state->reserve_call(mesh::CallKey{in.caller, in.call_id}, now_ns);
    if (!reserved) return *refusal_of(reserved.error());
    // From here a refusal drops `reservation`, which finishes the record.
    mesh::Reservation reservation = std::move(*reserved);

    // Request and node state.
    if (in.payload.size() < kRpcFrameHeaderLen) return R::Malformed;
    auto decoded = RpcRequest::decode(in.payload.slice(kRpcFrameHeaderLen));
    if (!decoded) return R::Malformed;
    RpcRequest request = std::move(*decoded);
    auto request_digest = org_request_digest(request);
    if (!request_digest) return R::Malformed;
    std::vector<const std::string*> proofs;
    for (const auto& h : request.headers)
        if (h.name == kOrgAdmissionHeader) proofs.push_back(&h.value);

    if (in.registration.audience_bound && !node.audience_resolves()) return R::AuthorityUnavailable;
    AuthoritySnapshot snap;
    snap.authority = node.authority();
    if (!snap.authority || !snap.authority->revocation) return R::AuthorityUnavailable;
    const mesh::NodeAuthority& auth = *snap.authority;
    snap.store = auth.revocation;
    snap.publish_generation = snap.store->publish_generation();
    if (!store_usable(*snap.store)) return R::AuthorityUnavailable;
    const EntityBytes own_entity = node.own_entity();
    const EntityBytes& own_org = auth.owner_org;
    const std::uint64_t skew = auth.verification_skew_secs;
    {
        auto floors = snap.store->view();
        if (!floors || !mesh::verify_owner_certificate(own_org, auth.owner_cert, skew, own_entity, *floors, now_s))
            return R::AuthorityUnavailable;
    }
    const identity::Bytes32 capability = identity::org_capability_digest("zrpc:" + in.service);

    if (!gate.limiter->admits(in.sender, now_i)) return R::RateLimited;

    // The proof.
    if (in.registration.access == OrgAccess::Unset) return R::AccessUnset;
    if (proofs.empty()) return R::ProofMissing;
    if (proofs.size() > 1) return R::ProofDuplicated;
    const std::string& value = *proofs.front();
    if (value.size() > identity::kMaxAdmissionProofLen) return R::Malformed;
    const auto value_bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(value.data()),
                                                           value.size());
    const std::uint8_t k = request_stream_kind(request.flags);
    const bool stream_service = in.service_kind != 0;
    std::optional<identity::OrgAdmissionProof> decoded_proof =
        stream_service ? identity::OrgAdmissionProof::decode_stream_call(value_bytes)
                       : identity::OrgAdmissionProof::decode_call(value_bytes);
    if (!decoded_proof) return R::Malformed;
    const identity::OrgAdmissionProof& proof = *decoded_proof;
    if (stream_service) {
        if (in.service_kind != k || k != proof.stream_kind) return R::StreamShapeMismatch;
    } else if (k != 0) {
        return R::UnaryShapeMismatch;
    }

    const auto& cert = proof.certificate;
    const auto& dispatcher = proof.dispatcher;
    if (cert.member != in.caller) return R::CertificateNotCaller;
    if (dispatcher.org_id != cert.org_id) return R::DispatcherOrgMismatch;
    if (in.registration.access == OrgAccess::Granted) {
        if (!proof.grant) return R::GrantMissing;
        const auto& g = *proof.grant;
        if (g.issuer_org_key != own_org) return R::GrantIssuerMismatch;
        if (g.grantee != cert.org_id) return R::CallerOrgMismatch;
        if (!(g.rights & kGrantRightInvoke)) return R::GrantLacksInvoke;
        if (g.third_key != capability) return R::GrantCapabilityMismatch;
        const bool to_node = g.target_kind == identity::GrantTargetKind::Node;
        if (g.target_id != (to_node ? own_entity : own_org)) return R::GrantTargetMismatch;
    } else {
        if (cert.org_id != own_org) return R::CallerOrgMismatch;
        if (proof.grant) return R::GrantNotAllowed;
    }
    if (dispatcher.member != in.caller || (dispatcher.capability && *dispatcher.capability != capability))
        return R::DispatcherGrantMismatch;
    if (!cert.check_at(now_s, skew)) return R::CertificateInvalid;
    if (auto floor = snap.store->floor(cert.org_id, cert.member); floor && *floor > cert.generation)
        return R::CertificateRevoked;
    if (!dispatcher.check_at(now_s, skew)) return R::DispatcherGrantInvalid;
    if (proof.grant && !proof.grant->check_at(now_s, skew)) return R::GrantInvalid;
    if (skew > kMaxSkewSecs || !identity::org_proof_is_fresh(proof.expiry_nanos, now_ns, skew)) return R::ProofStale;

    const std::span<const std::uint8_t, 64> signature(proof.signature);
    const bool signed_ok =
        stream_service ? identity::OrgStreamCallBinding::build(proof, own_org, own_entity, in.call_id, capability,
                                                               *request_digest)
                             .verify(signature)
                       : identity::OrgCallBinding::build(proof, own_org, own_entity, in.call_id, capability,
                                                         *request_digest)
                             .verify(signature);
    if (!signed_ok) return R::SignatureInvalid;
    if (stream_service) {
        if (!in.session_binding || in.session_binding->first != 1 ||
            in.session_binding->second != proof.session_binding)
            return R::SessionBindingMismatch;
    }

    // Nothing the decision read may have changed under it.
    if (node.authority() != snap.authority || auth.revocation != snap.store ||
        snap.store->publish_generation() != snap.publish_generation || !store_usable(*snap.store) ||
        (in.registration.audience_bound && !node.audience_current()))
        return R::SessionStale;

    const auto sig_digest = crypto::blake3_hash(std::span<const std::uint8_t>(proof.signature));
    const auto replay_expiry = in.clock.instant_for(saturating_add(proof.expiry_nanos, kMaxSkewSecs * kNanosPerSec));
    switch (gate.replay->admit(in.caller, cert.org_id, own_org, in.call_id, sig_digest, replay_expiry, now_i)) {
        case mesh::ReplayVerdict::Recorded: break;
        case mesh::ReplayVerdict::Replayed: return R::ProofReplayed;
        case mesh::ReplayVerdict::CallIdReused: return R::CallIdReused;
        case mesh::ReplayVerdict::CacheFull: return R::ReplayCacheFull;
        case mesh::ReplayVerdict::CallerFull: return R::ReplayCallerFull;
        case mesh::ReplayVerdict::ExternalOrgFull: return R::ReplayOrgFull;
        case mesh::ReplayVerdict::ExternalPoolFull: return R::ReplayPoolFull;
    }

    AdmittedOrgCall call;
    auto put = [&](std::size_t at, const std::array<std::uint8_t, 32>& v) {
        std::memcpy(call.verified.data() + at, v.data(), 32);
    };
    put(0, in.caller);
    put(32, cert.org_id);
    put(64, own_org);
    put(96, own_entity);
    put(128, capability);
    if (in.registration.predicate && !in.registration.predicate(call.verified)) return R::AccessDenied;

    call.org = cert.org_id;
    call.member = cert.member;
    call.generation = cert.generation;
    call.credential_expiry.push_back(secs_to_nanos(cert.not_after));
    call.credential_expiry.push_back(secs_to_nanos(dispatcher.not_after));
    if (proof.grant) call.credential_expiry.push_back(secs_to_nanos(proof.grant->not_after));
    call.credential_expiry.push_back(secs_to_nanos(auth.owner_cert.not_after));
    call.stream_kind = k;

    // The server's call start: the record is checked against the node's
    // current admission view and activated, or refused with its own code.
    auto activated = gate.state->activate_call(reservation,
                                               mesh::PresentedCredential{cert.org_id, cert.member, cert.generation},
                                               now_ns);
    if (!activated) return *refusal_of(activated.error());
    call.admission = std::move(*activated);
    call.request = std::move(request);
    return call;
}

}  // namespace zor::rpc
