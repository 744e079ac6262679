#include "mesh/identity_proof/verifier.h"

#include <type_traits>

#include "base/duration.h"
#include "mesh/dispatch/arm_context.h"
#include "mesh/dispatch/sender.h"
#include "mesh/inbound.h"
#include "mesh/peer_identity.h"
#include "net/peer_session.h"

namespace zor::mesh {
namespace {

ProofVerdict refuse(uint64_t nonce, IdentityProofRefusal r) { return ProofVerdict{nonce, false, r}; }

std::optional<uint64_t> session_of(const ReplyContext& ctx, uint64_t node) {
    std::optional<SessionEntry> e = ctx.peers->entry(node);
    if (!e || !e->session) return std::nullopt;
    return e->session->session_id();
}

ProofVerdict judge_proof(PeerIdentity& ids, const ReplyContext& ctx, uint64_t sender, const ProofSubmission& p,
                         uint64_t now_ns) {
    const std::optional<uint64_t> session = session_of(ctx, sender);
    if (!session) return refuse(p.nonce, IdentityProofRefusal::SessionReplaced);
    if (!ids.challenges->consume(sender, *session, p.challenge, now_ns)) {
        return refuse(p.nonce, IdentityProofRefusal::NoLiveChallenge);
    }
    switch (identity::verify_identity_proof(ids.local_entity, p.prover, sender, *session, p.challenge,
                                            p.signature)) {
        case identity::ProofOutcome::NodeIdMismatch:
            ids.peer_backoff->record_strike(sender, now_ns);
            return refuse(p.nonce, IdentityProofRefusal::SubjectMismatch);
        case identity::ProofOutcome::BadSignature:
            ids.peer_backoff->record_strike(sender, now_ns);
            return refuse(p.nonce, IdentityProofRefusal::BadSignature);
        case identity::ProofOutcome::Verified:
            break;
    }
    std::lock_guard lk(ids.pin_lock);
    if (ids.entities.register_peer_entity(sender, p.prover) == EntityBinding::Conflict) {
        return refuse(p.nonce, IdentityProofRefusal::EntityAlreadyPinned);
    }
    ids.session_bindings[sender] = *session;
    return ProofVerdict{p.nonce, true, std::nullopt};
}

}  // namespace

void send_identity_proof_reply(const ReplyContext& ctx, uint64_t peer, const IdentityProofMessage& m) {
    const std::optional<ReplyTarget> target = reply_target(ctx, peer);
    if (!target) return;
    (void)spawn_uncharged_reply(ctx, *target, Bytes::from_vector(encode_identity_proof(m)),
                                SUBPROTOCOL_IDENTITY_PROOF);
}

void handle_identity_proof_message(PeerIdentity& ids, const ReplyContext& ctx, uint64_t sender,
                                   const IdentityProofMessage& m, uint64_t now_ns) {
    std::visit(
        [&](const auto& msg) {
            using M = std::decay_t<decltype(msg)>;
            if constexpr (std::is_same_v<M, ProofChallengeRequest>) {
                if (ids.peer_backoff->is_blocked(sender, now_ns)) {
                    send_identity_proof_reply(ctx, sender, refuse(msg.nonce, IdentityProofRefusal::VerifierBusy));
                    return;
                }
                const std::optional<uint64_t> session = session_of(ctx, sender);
                if (!session) {
                    ids.proof_counters->count(IdentityProofEvent::NoPeerEntry);
                    return;
                }
                const std::optional<identity::Challenge> c = ids.challenges->issue(sender, *session, now_ns);
                if (!c) {
                    send_identity_proof_reply(ctx, sender, refuse(msg.nonce, IdentityProofRefusal::VerifierBusy));
                    return;
                }
                ids.proof_counters->count(IdentityProofEvent::ChallengeIssued);
                send_identity_proof_reply(ctx, sender, ProofChallenge{msg.nonce, ids.local_entity, *c});
            } else if constexpr (std::is_same_v<M, ProofSubmission>) {
                send_identity_proof_reply(ctx, sender, judge_proof(ids, ctx, sender, msg, now_ns));
            } else {
                auto entry = ids.pending_identity_proofs->take_from(msg.nonce, sender);
                if (!entry) {
                    ids.proof_counters->count(IdentityProofEvent::ReplyUnmatched);
                    return;
                }
                (void)entry->reply.send(IdentityProofReply(msg));
            }
        },
        m);
}

void forget_proven_peer(PeerIdentity& ids, uint64_t node) {
    std::lock_guard lk(ids.pin_lock);
    (void)ids.entities.forget_peer(node);
    ids.session_bindings.erase(node);
}

Admission handle_identity_proof_packet(InboundSessionHandler& session, const InboundPacket& packet,
                                       wire::ReliabilityMode&, bool) {
    const ArmContext* arms = session.parts().arms.get();
    if (!arms || !arms->identities) {
        session.inbound().counters->count(InboundDrop::KindWithoutHandler);
        return Admission::Taken;
    }
    PeerIdentity& ids = *arms->identities;
    const uint64_t sender = session.parts().peer_node_id;
    for (const Bytes& e : split_event_batch(packet.payload, packet.header.event_count)) {
        const std::optional<IdentityProofMessage> m = decode_identity_proof(e.span());
        if (!m) {
            ids.proof_counters->count(IdentityProofEvent::Malformed);
            continue;
        }
        handle_identity_proof_message(ids, arms->replies, sender, *m, monotonic_nanos());
    }
    return Admission::Taken;
}

}  // namespace zor::mesh
