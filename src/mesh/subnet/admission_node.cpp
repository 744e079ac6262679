// Subnet admission on a node: the dispatch arm, the serving task, and the
// requesting side's exchanges.
//
// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in coroutines of this file (a known false positive: both sides are
// awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>

#include "base/duration.h"
#include "mesh/dispatch/arm_context.h"
#include "mesh/dispatch/sender.h"
#include "mesh/lifecycle.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_identity.h"
#include "mesh/send/pooled_reply.h"
#include "mesh/subnet/admission_arm.h"
#include "mesh/subnet_state.h"
#include "rt/time.h"

namespace zor::mesh {
namespace {

using bus::AdapterError;

std::uint64_t unix_secs() {
    const auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// One request of `peer`, answered on its current session. Holds one of the
// peer's in-flight places until it ends.
rt::Task<void> serve_admission(std::shared_ptr<const ArmContext> arms, std::uint64_t peer,
                               SubnetAdmissionMessage request) {
    SubnetState& s = *arms->subnet;
    struct Done {
        SubnetAdmission& admission;
        std::uint64_t peer;
        ~Done() { admission.end(peer); }
    } done{*s.admission, peer};
    SubnetAdmission::Context ctx;
    ctx.self = arms->local_entity;
    if (s.authorities) ctx.authorities = *s.authorities;
    ctx.topology_epoch = arms->topology_epoch;
    ctx.floors = s.floors.get();
    ctx.members = s.admitted.get();
    const std::optional<ReplyTarget> target = reply_target(arms->replies, peer);
    if (target && target->entry.session) ctx.session_generation = target->entry.session->session_id();
    ctx.now = SubnetAdmission::Clock::now();
    ctx.wall_now = unix_secs();
    std::optional<SubnetAdmissionMessage> reply = s.admission->handle(peer, request, ctx);
    if (reply && target) {
        (void)spawn_pooled_reply(arms->replies, *target, Bytes::from_vector(reply->encode()),
                                 kSubprotocolSubnetAdmission);
    }
    co_return;
}

// Sends `body` to `peer` under a fresh nonce and waits up to 5 s for the
// answer of that nonce from that peer.
rt::Task<Result<SubnetAdmissionMessage, AdapterError>> exchange(std::shared_ptr<MeshNode> node,
                                                                std::shared_ptr<SubnetState> s, std::uint64_t peer,
                                                                AdmissionBody body) {
    const std::uint64_t nonce = s->next_nonce.fetch_add(1, std::memory_order_relaxed);
    auto [tx, rx] = rt::oneshot::channel<SubnetAdmissionMessage>();
    s->exchanges->insert(nonce, SubnetState::PendingExchange{
                                    peer, std::make_shared<rt::oneshot::Sender<SubnetAdmissionMessage>>(std::move(tx))});
    const SubnetAdmissionMessage message{nonce, std::move(body)};
    auto sent = co_await node->send_subprotocol_to_session(peer, kSubprotocolSubnetAdmission,
                                                           Bytes::from_vector(message.encode()));
    if (!sent) {
        s->exchanges->remove(nonce);
        co_return Err(std::move(sent.error()));
    }
    auto answer = co_await rt::timeout(Duration::from_secs(5), rx.recv());
    s->exchanges->remove(nonce);
    if (!answer) co_return Err(AdapterError::transient("subnet admission: no answer within 5 s"));
    if (!*answer) co_return Err(AdapterError::transient("subnet admission: exchange closed"));
    co_return std::move(**answer);
}

}  // namespace

Admission handle_subnet_admission_packet(InboundSessionHandler& session, const InboundPacket& packet,
                                         wire::ReliabilityMode&, bool) {
    const std::shared_ptr<const ArmContext>& arms = session.parts().arms;
    if (!arms || !arms->subnet || !arms->subnet->admission) return Admission::Taken;
    SubnetState& s = *arms->subnet;
    const std::uint64_t peer = session.parts().peer_node_id;
    for (const Bytes& e : split_event_batch(packet.payload, packet.header.event_count)) {
        std::optional<SubnetAdmissionMessage> m = SubnetAdmissionMessage::decode(e.span());
        if (!m || peer == 0) {
            s.admission_dropped.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (m->is_request()) {
            // A peer in cooldown (too many failed authentications) is not
            // served; its requests are dropped unanswered.
            if (arms->identities && arms->identities->peer_backoff->is_blocked(peer, monotonic_nanos())) {
                s.admission_dropped.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            if (!arms->lifecycle || arms->lifecycle->scope().is_closed() || !s.admission->try_begin(peer)) {
                s.admission_dropped.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            (void)arms->lifecycle->scope().spawn(serve_admission(arms, peer, std::move(*m)));
            continue;
        }
        auto pending = s.exchanges->remove_if(m->nonce, [&](const SubnetState::PendingExchange& x) { return x.peer == peer; });
        if (!pending) {
            s.admission_dropped.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        (void)pending->reply->send(std::move(*m));
    }
    return Admission::Taken;
}

rt::Task<Result<std::uint8_t, bus::AdapterError>> MeshNode::request_subnet_admission(std::uint64_t peer,
                                                                                   identity::SubnetCredentialSet set,
                                                                                   SubnetId subnet,
                                                                                   std::uint8_t rights) {
    auto self = shared_from_this();
    auto state = subnet_;
    auto first = co_await exchange(self, state, peer, AdmissionChallengeRequest{});
    if (!first) co_return Err(std::move(first.error()));
    if (const auto* r = std::get_if<AdmissionResult>(&first->body)) co_return r->code;
    const auto* c = std::get_if<AdmissionChallenge>(&first->body);
    if (c == nullptr) co_return Err(AdapterError::transient("subnet admission: unexpected answer"));
    identity::SubnetPresentation p;
    p.subject = core_->identity.entity_id().bytes;
    const std::vector<std::uint8_t> canonical = set.encode();
    p.credential_set_id = identity::subnet_credential_set_id(canonical);
    p.session_generation = c->session_generation;
    p.verifier = c->verifier;
    p.challenge = c->challenge;
    p.authority = set.grant.authority;
    p.subnet = subnet;
    p.rights = rights;
    p.signature = core_->identity.sign(p.signed_message());
    AdmissionPresentation body{p, canonical, std::move(set)};
    auto second = co_await exchange(self, state, peer, std::move(body));
    if (!second) co_return Err(std::move(second.error()));
    if (const auto* r = std::get_if<AdmissionResult>(&second->body)) co_return r->code;
    co_return Err(AdapterError::transient("subnet admission: unexpected answer"));
}

rt::Task<Result<bool, bus::AdapterError>> MeshNode::release_subnet_admission(std::uint64_t peer,
                                                                             SubnetAuthorityId authority,
                                                                             SubnetId subnet) {
    auto answer = co_await exchange(shared_from_this(), subnet_, peer, AdmissionRelease{authority, subnet});
    if (!answer) co_return Err(std::move(answer.error()));
    if (const auto* r = std::get_if<AdmissionReleaseResult>(&answer->body)) co_return r->released;
    co_return Err(AdapterError::transient("subnet admission: unexpected answer"));
}

}  // namespace zor::mesh
