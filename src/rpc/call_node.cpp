#include "rpc/call_node.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in the send tasks (a known false positive: both sides are
// awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "capability/filter.h"
#include "mesh/announce/announce.h"
#include "mesh/announce/intake_tables.h"
#include "mesh/capability/capability_index.h"
#include "mesh/capability_state.h"
#include "mesh/dispatch/channel_index.h"
#include "mesh/inbound.h"
#include "mesh/lifecycle.h"
#include "mesh/liveness.h"
#include "mesh/membership/request.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_identity.h"
#include "mesh/peer_table.h"
#include "mesh/publish/publish.h"
#include "mesh/route/proximity_graph.h"
#include "mesh/routing.h"
#include "mesh/rpc_state.h"
#include "net/peer_session.h"
#include "rpc/client/client_state.h"
#include "rt/join.h"

#include <chrono>

namespace zor::rpc {

namespace {

// Every frame on one of this node's reply channels goes to the reply
// router. Runs on a receive loop: the router never waits.
class ReplyChannelHandler final : public mesh::ChannelHandler {
public:
    explicit ReplyChannelHandler(std::weak_ptr<RpcClientState> state) : state_(std::move(state)) {}
    void on_channel_event(mesh::ChannelEvent e) override {
        auto state = state_.lock();
        if (!state) return;
        state->router().route(
            InboundRpcFrame{std::move(e.event), e.session_id, e.origin_hash, e.sender_node_id, std::move(e.credit)});
    }

private:
    std::weak_ptr<RpcClientState> state_;
};

// The components a call reaches; copied out of the node once.
struct CallParts {
    std::shared_ptr<mesh::Lifecycle> lifecycle;
    std::shared_ptr<mesh::Liveness> liveness;
    std::shared_ptr<mesh::PeerTable> peers;
    std::shared_ptr<mesh::PeerIdentity> identities;
    std::shared_ptr<mesh::ChannelHandlerIndex> handlers;
    mesh::PublishParts publish;
    mesh::MembershipRequestContext membership;
    mesh::AnnounceContext announce;
};

// The longest a request or call frame waits for stream credit.
constexpr auto kRequestCreditWait = std::chrono::seconds(5);

rt::Task<Result<void, bus::AdapterError>> publish_one(mesh::PublishParts parts, std::uint64_t target,
                                                      std::uint64_t channel_hash, std::uint64_t stream_id,
                                                      Bytes frame) {
    auto events = std::make_shared<const std::vector<Bytes>>(std::vector<Bytes>{std::move(frame)});
    // A request waits for stream credit (many calls in flight share one
    // window) rather than failing at once; a call's deadline cancels the wait.
    co_return co_await mesh::publish_to_subscriber(std::move(parts), std::move(events), target, channel_hash,
                                                   stream_id, mesh::PublishReliability::Reliable,
                                                   std::chrono::steady_clock::now() + kRequestCreditWait);
}

class MeshCallOps final : public CallNodeOps {
public:
    MeshCallOps(CallParts parts, std::weak_ptr<RpcClientState> state)
        : p_(std::move(parts)), state_(std::move(state)) {}

    std::uint64_t session_generation(std::uint64_t target) override { return current_session(target).value_or(0); }

    rt::Task<Result<mesh::MembershipOutcome, bus::AdapterError>> subscribe(std::uint64_t target,
                                                                        wire::ChannelKey reply) override {
        mesh::MembershipRequest req{target, channel::ChannelName::of_key(reply), true, std::nullopt, std::nullopt};
        return mesh::send_membership_request(p_.membership, std::move(req));
    }

    rt::Task<bool> reannounce() override {
        auto announcing = mesh::reannounce_capabilities(p_.announce, Duration::from_secs(300));
        auto out = co_await std::move(announcing);
        co_return out.has_value();
    }

    void index_reply_channel(const wire::ChannelKey& reply) override {
        if (!p_.handlers || p_.handlers->serves(reply.channel_hash())) return;
        // A lost race leaves the first registration in place: add refuses
        // a second handler for the same channel.
        (void)p_.handlers->add(reply.channel_hash(), std::make_shared<ReplyChannelHandler>(state_));
    }

    std::optional<std::uint64_t> current_session(std::uint64_t target) override {
        auto s = p_.peers->session_of(target);
        if (!s) return std::nullopt;
        return s->session_id();
    }

    bool is_shut_down() override { return p_.lifecycle && p_.lifecycle->shutting_down(); }

    bool target_failed(std::uint64_t target) override {
        if (!p_.liveness || !p_.liveness->detector) return false;
        const auto entry = p_.liveness->detector->entry(target);
        return entry && entry->state == mesh::PeerState::failed;
    }

    std::optional<identity::EntityId> pinned_entity(std::uint64_t target) override {
        return p_.identities ? p_.identities->entities.get(target) : std::nullopt;
    }

    std::optional<std::array<std::uint8_t, 32>> handshake_hash(std::uint64_t target) override {
        auto s = p_.peers->session_of(target);
        if (!s) return std::nullopt;
        return s->handshake_hash();
    }

    rt::Task<Result<void, bus::AdapterError>> publish_to_subscriber(std::uint64_t target, std::uint64_t channel_hash,
                                                                   std::uint64_t stream_id, Bytes frame) override {
        return publish_one(p_.publish, target, channel_hash, stream_id, std::move(frame));
    }

    const CallParts& parts() const { return p_; }

private:
    CallParts p_;
    std::weak_ptr<RpcClientState> state_;
};

class MeshRoutingView final : public ServiceRoutingView {
public:
    MeshRoutingView(std::shared_ptr<mesh::NodeCore> core, std::shared_ptr<mesh::CapabilityState> caps,
                    std::shared_ptr<mesh::PeerIdentity> ids, std::shared_ptr<mesh::ProximityGraph> graph,
                    std::weak_ptr<RpcClientState> state)
        : core_(std::move(core)),
          caps_(std::move(caps)),
          ids_(std::move(ids)),
          graph_(std::move(graph)),
          state_(std::move(state)) {}

    std::vector<std::uint64_t> find_service_nodes(std::string_view service) override {
        return find_in(*caps_, service);
    }

    static std::vector<std::uint64_t> find_in(const mesh::CapabilityState& caps, std::string_view service) {
        if (!caps.index) return {};
        capability::CapabilityFilter f;
        f.require_tags.push_back("zrpc:" + std::string(service));
        return caps.index->find_nodes(f);
    }

    std::optional<identity::EntityId> pinned_entity(std::uint64_t node) override {
        return ids_ ? ids_->entities.get(node) : std::nullopt;
    }

    // The node keeps no health record per entity yet: nobody is unhealthy.
    std::optional<std::uint8_t> health_of(const identity::EntityId&) override { return std::nullopt; }

    std::optional<std::uint64_t> latency_us(const identity::EntityId& entity) override {
        if (!ids_ || !graph_) return std::nullopt;
        const auto node = ids_->entities.node_of_entity(entity);
        if (!node) return std::nullopt;
        if (auto rtt = graph_->smallest_rtt_us(*node)) return *rtt;
        const auto est = graph_->estimated_latency(*node);
        if (est >= Duration::from_secs(1)) return std::nullopt;  // no path: no estimate
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(est.to_chrono()).count());
    }

    std::vector<AdvertisedRecord> records_of(std::uint64_t node) override {
        std::vector<AdvertisedRecord> out;
        if (!caps_ || !caps_->index) return out;
        for (auto& entry : caps_->index->entries_of(node)) {
            AdvertisedRecord r;
            r.tags = std::move(entry.record.tags);
            if (auto& f = entry.record.announced) {
                r.allowed_nodes = std::move(f->allowed_nodes);
                r.allowed_subnets = std::move(f->allowed_subnets);
                r.allowed_groups = std::move(f->allowed_groups);
            }
            out.push_back(std::move(r));
        }
        return out;
    }

    std::uint64_t local_node_id() override { return core_->node_id; }

    RoutingCounter& routing_counter() override {
        // The view is kept by the client state it reads the counter of.
        return state_.lock()->routing_counter();
    }

private:
    std::shared_ptr<mesh::NodeCore> core_;
    std::shared_ptr<mesh::CapabilityState> caps_;
    std::shared_ptr<mesh::PeerIdentity> ids_;
    std::shared_ptr<mesh::ProximityGraph> graph_;
    std::weak_ptr<RpcClientState> state_;
};

// A call's CANCEL or REQUEST_GRANT, sent from its own task in the node's
// scope (nothing is sent once the node is shutting down).
void send_call_frame(const std::shared_ptr<mesh::Lifecycle>& life, const mesh::PublishParts& parts,
                     std::uint64_t target, std::uint64_t channel_hash, std::uint64_t stream_id, Bytes frame) {
    auto task = [](mesh::PublishParts parts, std::uint64_t target, std::uint64_t hash, std::uint64_t stream,
                   Bytes frame) -> rt::Task<void> {
        auto sending = publish_one(std::move(parts), target, hash, stream, std::move(frame));
        (void)co_await std::move(sending);
    };
    (void)life->scope().spawn(task(parts, target, channel_hash, stream_id, std::move(frame)));
}

CallParts call_parts(const mesh::MeshNode& node) {
    return CallParts{node.lifecycle(),
                     node.liveness(),
                     node.peers(),
                     node.peer_identity(),
                     node.inbound() ? node.inbound()->channel_handlers : nullptr,
                     mesh::make_publish_parts(node),
                     mesh::request_context(node),
                     mesh::AnnounceContext::of(node)};
}

}  // namespace

std::shared_ptr<RpcClientState> attach_client(const mesh::MeshNode& node) {
    std::shared_ptr<RpcClientState> state = client_state(node);
    std::call_once(state->node_bound, [&] {
        std::weak_ptr<RpcClientState> weak = state;
        auto ops = std::make_shared<MeshCallOps>(call_parts(node), weak);
        state->set_frame_sender([life = node.lifecycle(), publish = ops->parts().publish](
                                    std::uint64_t target, std::uint64_t hash, std::uint64_t stream, Bytes frame) {
            send_call_frame(life, publish, target, hash, stream, std::move(frame));
        });
        state->node_ops = std::move(ops);
        state->node_view = std::make_shared<MeshRoutingView>(
            node.core(), node.capabilities(), node.peer_identity(),
            node.routing() ? node.routing()->graph : nullptr, weak);
        node.rpc()->session_ended_hook.store(std::make_shared<const std::function<void(std::uint64_t)>>(
            [weak](std::uint64_t peer) {
                if (auto s = weak.lock()) s->subscriptions()->forget_target(peer);
            }));
        // A peer declared failed answers nothing more: the calls waiting on
        // it fail now rather than at its eviction.
        node.rpc()->peer_failed_hook.store(std::make_shared<const std::function<void(std::uint64_t)>>(
            [weak](std::uint64_t peer) {
                if (auto s = weak.lock()) s->pending().fail_target(peer);
            }));
    });
    return state;
}

std::shared_ptr<CallNodeOps> call_node_ops(const mesh::MeshNode& node) { return attach_client(node)->node_ops; }

std::shared_ptr<ServiceRoutingView> service_routing_view(const mesh::MeshNode& node) {
    return attach_client(node)->node_view;
}

rt::Task<Result<RpcResponse, RpcCallError>> dispatch_call(const mesh::MeshNode& node, std::uint64_t target,
                                                          std::string service, Bytes body, RpcCallOptions options) {
    auto state = attach_client(node);
    auto ops = state->node_ops;
    return dispatch_call(std::move(state), std::move(ops), target, std::move(service), std::move(body),
                         std::move(options));
}

rt::Task<Result<RpcResponse, RpcCallError>> call_service(const mesh::MeshNode& node, std::string service, Bytes body,
                                                         RoutedCallOptions options) {
    auto state = attach_client(node);
    auto ops = state->node_ops;
    auto view = state->node_view;
    return call_service(std::move(state), std::move(ops), std::move(view), std::move(service), std::move(body),
                        std::move(options));
}

rt::Task<Result<RpcResponseStream, RpcCallError>> call_streaming(const mesh::MeshNode& node, std::uint64_t target,
                                                                 std::string service, Bytes body,
                                                                 RpcCallOptions options) {
    auto state = attach_client(node);
    auto ops = state->node_ops;
    return call_server_stream(std::move(state), std::move(ops), target, std::move(service), std::move(body),
                              std::move(options));
}

rt::Task<Result<RpcResponseStream, RpcCallError>> call_service_streaming(const mesh::MeshNode& node,
                                                                         std::string service, Bytes body,
                                                                         RoutedCallOptions options) {
    auto state = attach_client(node);
    auto ops = state->node_ops;
    auto view = state->node_view;
    return call_service_streaming(std::move(state), std::move(ops), std::move(view), std::move(service),
                                  std::move(body), std::move(options));
}

rt::Task<Result<RpcClientStreamCall, RpcCallError>> call_client_streaming(const mesh::MeshNode& node,
                                                                          std::uint64_t target, std::string service,
                                                                          RpcCallOptions options) {
    auto state = attach_client(node);
    auto ops = state->node_ops;
    return call_client_stream(std::move(state), std::move(ops), target, std::move(service), std::move(options));
}

rt::Task<Result<RpcDuplexCall, RpcCallError>> call_duplex(const mesh::MeshNode& node, std::uint64_t target,
                                                          std::string service, RpcCallOptions options) {
    auto state = attach_client(node);
    auto ops = state->node_ops;
    return call_duplex(std::move(state), std::move(ops), target, std::move(service), std::move(options));
}

std::vector<std::uint64_t> find_service_nodes(const mesh::MeshNode& node, std::string_view service) {
    if (!node.capabilities()) return {};
    return MeshRoutingView::find_in(*node.capabilities(), service);
}

}  // namespace zor::rpc
