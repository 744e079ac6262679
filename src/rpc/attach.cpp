#include "rpc/attach.h"
#include "rpc/node_reply_transport.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in the reply task (a known false positive: both sides are
// awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mesh/announce/advertise_services.h"
#include "mesh/announce/announce.h"
#include "mesh/announce/intake_tables.h"
#include "mesh/capability/capability_index.h"
#include "mesh/capability_state.h"
#include "mesh/channels.h"
#include "mesh/inbound.h"
#include "mesh/lifecycle.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/org_state.h"
#include "mesh/peer_identity.h"
#include "mesh/peer_table.h"
#include "mesh/rpc_state.h"
#include "net/peer_session.h"
#include "rt/join.h"
#include "rt/select.h"

namespace zor::rpc {

namespace {

class MeshNodeView final : public ServeNodeView {
public:
    MeshNodeView(std::shared_ptr<mesh::NodeCore> core, std::shared_ptr<mesh::CapabilityState> caps,
                 std::shared_ptr<mesh::PeerIdentity> ids)
        : core_(std::move(core)), caps_(std::move(caps)), ids_(std::move(ids)) {}

    std::uint64_t own_node_id() const override { return core_->node_id; }
    std::uint64_t local_origin() const override { return core_->identity.origin_hash(); }
    std::vector<OwnAnnouncement> own_announcements() const override {
        std::vector<OwnAnnouncement> out;
        if (!caps_ || !caps_->index) return out;
        for (const auto& entry : caps_->index->entries_of(core_->node_id)) {
            OwnAnnouncement a;
            a.tags = entry.record.tags;
            if (const auto& f = entry.record.announced) {
                a.allowed_nodes = f->allowed_nodes;
                a.restricting = !f->allowed_subnets.empty() || !f->allowed_groups.empty();
            }
            out.push_back(std::move(a));
        }
        return out;
    }
    std::optional<EntityBytes> peer_entity(std::uint64_t node_id) const override {
        if (!ids_) return std::nullopt;
        auto e = ids_->entities.get(node_id);
        return e ? std::optional<EntityBytes>(e->bytes) : std::nullopt;
    }

private:
    std::shared_ptr<mesh::NodeCore> core_;
    std::shared_ptr<mesh::CapabilityState> caps_;
    std::shared_ptr<mesh::PeerIdentity> ids_;
};

class MeshLargeResponseLink final : public LargeResponseLink {
public:
    MeshLargeResponseLink(std::shared_ptr<mesh::NodeCore> core, std::shared_ptr<mesh::Lifecycle> life,
                          std::shared_ptr<mesh::PeerTable> peers, std::shared_ptr<mesh::RpcState> rpc,
                          std::shared_ptr<ReplyTransport> transport)
        : core_(std::move(core)), life_(std::move(life)), peers_(std::move(peers)), rpc_(std::move(rpc)),
          transport_(std::move(transport)) {}

    bool shutting_down() const override { return life_ && life_->shutting_down(); }
    bool session_current(std::uint64_t target, std::uint64_t session) const override {
        auto s = peers_ ? peers_->session_of(target) : nullptr;
        return s && s->session_id() == session;  // a replaced or closed session has left the table
    }
    rt::Task<void> session_ended(std::uint64_t target, std::uint64_t session) const override {
        // Every session that leaves the peer table (replaced, evicted) wakes
        // the node's signal; the shutdown wakes the stop token. The ticket
        // is taken before the table is read, so an end between the read
        // and the wait is not missed.
        if (!rpc_ || !life_) co_return;
        for (;;) {
            auto woken = rt::on_notified(rpc_->session_ended_signal);
            if (shutting_down() || !session_current(target, session)) co_return;
            (void)co_await rt::select<rt::Order::Biased>(rt::on_cancelled(life_->stop_token()), std::move(woken));
        }
    }
    std::uint64_t local_origin() const override { return core_->identity.origin_hash(); }
    rt::Task<bool> send_fragment(TransferRoute route, Bytes frame) override {
        ReplyJob job;
        job.target = route.target;
        job.frame = std::move(frame);
        job.caller = route.caller_origin;
        job.call_id = route.call_id;
        job.pinned_epoch = route.session;
        job.channel_hash = route.channel_hash;
        job.routing_word = route.routing_word;
        auto sending = send_response(transport_, std::move(job), true);
        auto sent = co_await std::move(sending);
        co_return sent.has_value();
    }
    rt::Task<void> send_failure(TransferRoute route, Bytes frame) override {
        auto sending = transport_->send_direct(route.target, route.routing_word, std::move(frame), route.session);
        (void)co_await std::move(sending);
    }

private:
    std::shared_ptr<mesh::NodeCore> core_;
    std::shared_ptr<mesh::Lifecycle> life_;
    std::shared_ptr<mesh::PeerTable> peers_;
    std::shared_ptr<mesh::RpcState> rpc_;
    std::shared_ptr<ReplyTransport> transport_;
};

class MeshOrgGateNode final : public OrgGateNode {
public:
    MeshOrgGateNode(std::shared_ptr<mesh::NodeCore> core, std::shared_ptr<mesh::Lifecycle> life,
                    std::shared_ptr<mesh::OrgState> org)
        : core_(std::move(core)), life_(std::move(life)), org_(std::move(org)) {}
    EntityBytes own_entity() const override { return core_->identity.entity_id().bytes; }
    bool shutting_down() const override { return life_ && life_->shutting_down(); }
    bool session_retired(std::uint64_t, std::uint64_t) const override { return false; }
    std::shared_ptr<const mesh::NodeAuthority> authority() const override {
        return org_ ? org_->authority.load() : nullptr;
    }
    // Services bound to an audience are not served yet.
    bool audience_resolves() const override { return false; }
    bool audience_current() const override { return false; }

private:
    std::shared_ptr<mesh::NodeCore> core_;
    std::shared_ptr<mesh::Lifecycle> life_;
    std::shared_ptr<mesh::OrgState> org_;
};

}  // namespace

std::shared_ptr<ServeNodeView> node_view(const mesh::MeshNode& node) {
    return std::make_shared<MeshNodeView>(node.core(), node.capabilities(), node.peer_identity());
}

std::shared_ptr<LargeResponseLink> large_response_link(const mesh::MeshNode& node,
                                                       std::shared_ptr<ReplyTransport> transport) {
    return std::make_shared<MeshLargeResponseLink>(node.core(), node.lifecycle(), node.peers(), node.rpc(),
                                                   std::move(transport));
}

rt::Task<void> reply_service_not_served(std::shared_ptr<ServeNodeView> view, std::shared_ptr<ReplyTransport> transport,
                                        mesh::UnservedRequest request) {
    RpcResponse r;
    r.status = RpcStatus::Kind::UnknownService;
    r.body = Bytes::from_string(service_not_served_text(request.service));
    const std::uint64_t caller = peer_origin(*view, request.sender).value_or(request.origin);
    auto job = build_status_reply(request.service, view->local_origin(), caller, request.call_id, request.sender, r);
    if (job) {
        auto sending = send_response(std::move(transport), std::move(*job), true);
        (void)co_await std::move(sending);
    }
    // request.permit goes back to the node's limit with this frame.
}

std::shared_ptr<RpcNodeParts> attach(const mesh::MeshNode& node) { return attach(node, node_reply_transport(node)); }

std::shared_ptr<RpcNodeParts> attach(const mesh::MeshNode& node, std::shared_ptr<ReplyTransport> transport) {
    auto parts = std::make_shared<RpcNodeParts>();
    parts->transport = transport;
    parts->metrics = std::make_shared<RpcMetricsRegistry>();
    AdmissionLimiterSettings limits;
    if (node.core()) {
        // All non-zero: checked when the node was built. The settings are,
        // in order, the tracked-sender cap, the token capacity and the
        // refill per second: the first per-caller value (64) is the bucket's
        // capacity and the second (8, named a burst) the tokens added back
        // per whole second.
        const auto& c = node.core()->config.admission_rate_limit;
        limits.max_entries = static_cast<std::size_t>(c.max_entries);
        limits.burst = c.per_caller_limit;
        limits.refill_per_sec = c.per_caller_burst;
    }
    parts->limiter = std::make_shared<AdmissionFailureLimiter>(limits);
    if (node.rpc()) {
        auto view = node_view(node);
        node.rpc()->unserved_hook.store(std::make_shared<const mesh::UnservedReplyHook>(
            [view, transport](mesh::UnservedRequest request) {
                (void)rt::spawn(reply_service_not_served(view, transport, std::move(request)));
            }));
        node.rpc()->unserved_hook_set.store(true, std::memory_order_release);
    }
    return parts;
}

RpcServeNode serve_node(const mesh::MeshNode& node, const RpcNodeParts& parts) {
    auto transport = parts.transport;
    auto metrics = parts.metrics;
    RpcServeNode n;
    n.channel_index = node.inbound() ? node.inbound()->channel_handlers : nullptr;
    n.services = node.rpc() ? node.rpc()->rpc_services : nullptr;
    if (node.channels() && node.channels()->config_registry_installed.load())
        n.channel_configs = node.channels()->channel_configs;
    n.view = node_view(node);
    n.transport = transport;
    n.large_link = large_response_link(node, transport);
    n.large_slots = node.rpc() ? node.rpc()->large_response_slots : nullptr;
    n.metrics = std::move(metrics);
    // The one-shot re-announcement after a service is registered.
    auto announce = mesh::AnnounceContext::of(node);
    n.advertise = [announce]() { mesh::advertise_rpc_service(announce); };
    n.refresh_announcement = [announce]() { return mesh::refresh_announcement(announce); };
    n.org.state = node.rpc() ? node.rpc()->server : nullptr;
    n.org.replay = node.org() ? node.org()->replay : nullptr;
    n.org.limiter = parts.limiter;
    n.org.node = std::make_shared<MeshOrgGateNode>(node.core(), node.lifecycle(), node.org());
    if (node.lifecycle()) {
        const std::shared_ptr<mesh::ServedCallScopes> served = node.lifecycle()->served();
        n.calls = CallScope(std::shared_ptr<const rt::TaskScope>(served, &served->calls()));
        n.reply_senders = CallScope(std::shared_ptr<const rt::TaskScope>(served, &served->reply_senders()));
    }
    auto ids = node.peer_identity();
    auto peers = node.peers();
    n.session_facts = [ids, peers](std::uint64_t from, std::uint64_t session) {
        // A session carries a peer binding once the sender's identity proof
        // was accepted on it: kind 1, the session's handshake value, which a
        // stream call's proof names to bind itself to this one session.
        // Current when the request came on that session and it is still the
        // sender's session.
        OrgSessionFacts facts;
        if (!ids || !peers || from == 0) return facts;
        {
            std::lock_guard lk(ids->pin_lock);
            auto it = ids->session_bindings.find(from);
            if (it == ids->session_bindings.end() || it->second != session) return facts;
        }
        auto s = peers->session_of(from);
        if (!s || s->session_id() != session) return facts;
        facts.binding = std::make_pair(std::uint8_t{1}, s->handshake_hash());
        facts.current = true;
        return facts;
    };
    return n;
}

}  // namespace zor::rpc
