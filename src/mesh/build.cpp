// Building a mesh node from its identity and configuration.
//
// The steps run in a fixed order and the first refusal ends construction;
// whatever was built by then is released on the way out (sockets close,
// the floor store gives up its lock, secrets are wiped). The record's own
// checks run first, so a refused configuration never occupies a port.
// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair once construction awaits a blocking job (a known false positive: both
// sides are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/this_coro.hpp>

#include "crypto/x25519.h"
#include "identity/entity.h"
#include "mesh/announce/install.h"
#include "mesh/authority/authority_dir.h"
#include "mesh/capability_state.h"
#include "mesh/channels.h"
#include "mesh/membership/publisher.h"
#include "mesh/fold_registry.h"
#include "mesh/identity_proof/prover.h"
#include "mesh/identity_proof/verifier.h"
#include "mesh/capability/capability_fold_handler.h"
#include "mesh/capability/capability_index.h"
#include "mesh/capability/peer_tags.h"
#include "mesh/capability/placement_tags.h"
#include "mesh/dispatch/classifier.h"
#include "mesh/inbound.h"
#include "mesh/dispatch/handler_slots.h"
#include "mesh/instance_registry.h"
#include "mesh/islands/island_ops.h"
#include "mesh/lifecycle.h"
#include "mesh/liveness.h"
#include "mesh/liveness/peer_health.h"
#include "mesh/send/pooled_sender.h"
#include "mesh/nat_state.h"
#include "mesh/connect/routed_handshake.h"
#include "mesh/connect/traversal_journal.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/org_state.h"
#include "mesh/peer_identity.h"
#include "mesh/peer_table.h"
#include "mesh/route/node_routing.h"
#include "mesh/routing.h"
#include "mesh/rpc_state.h"
#include "mesh/sensing_state.h"
#include "mesh/sensing/wiring.h"
#include "mesh/subnet/floor_replay.h"
#include "mesh/subnet/floor_store.h"
#include "mesh/subnet_state.h"
#include "mesh/transport.h"
#include "net/peer_session.h"
#include "net/relay.h"
#include "net/router.h"
#include "mesh/streams/stream_control.h"
#include "net/routing_table.h"
#include "net/session/session_socket.h"
#include "net/udp_transport.h"
#include "platform/cpu.h"
#include "rt/join.h"
#include "rt/runtime.h"
#include "wire/channel_key.h"

namespace zor::mesh {

struct MeshNode::Parts {
    std::shared_ptr<NodeCore> core;
    std::shared_ptr<Lifecycle> lifecycle;
    std::shared_ptr<Transport> transport;
    std::shared_ptr<PeerTable> peers;
    std::shared_ptr<Liveness> liveness;
    std::shared_ptr<Routing> routing;
    std::shared_ptr<SubnetState> subnet;
    std::shared_ptr<RpcState> rpc;
    std::shared_ptr<PeerIdentity> peer_identity;
};

MeshNode::MeshNode(Parts parts)
    : core_(std::move(parts.core)),
      lifecycle_(std::move(parts.lifecycle)),
      transport_(std::move(parts.transport)),
      peers_(std::move(parts.peers)),
      liveness_(std::move(parts.liveness)),
      inbound_(std::make_shared<Inbound>(core_->shard_count, core_->config.num_shards,
                                         core_->config.shard_queue_capacity)),
      routing_(std::move(parts.routing)),
      channels_(std::make_shared<Channels>()),
      peer_identity_(std::move(parts.peer_identity)),
      capabilities_(std::make_shared<CapabilityState>()),
      nat_(std::make_shared<NatState>(core_->shard_count)),
      subnet_(std::move(parts.subnet)),
      org_(std::make_shared<OrgState>()),
      sensing_(std::make_shared<SensingState>()),
      rpc_(std::move(parts.rpc)) {
    // Every datagram of the socket passes the node's classifier first, from
    // the socket's first start on.
    // Floods, routed and hop-authenticated packets for other nodes go to the
    // forwarding paths; pingwaves are sent and taken over the same parts.
    routing_->pingwave = std::make_shared<const PingwaveContext>(make_pingwave_context(*this));
    install_island_folds(*capabilities_, *core_->folds, core_->shard_count);
    nat_->routed = std::make_shared<RoutedHandshakes>(core_->shard_count, core_->config.handshake_pacing);
    nat_->journal = std::make_shared<TraversalJournal>();
    transport_->socket->set_datagram_filter(
        make_datagram_filter(inbound_, std::make_shared<const ForwardingContext>(make_forwarding_context(*this)), nat_,
                             core_->node_id));
    // Reliable streams: the receive gate, the control arms and loops share
    // this; scheduled stream packets leave through the node's own socket.
    auto streams = std::make_shared<streams::StreamControl>(core_->shard_count);
    streams->options.ack_ranges_enabled = core_->config.announce_stream_ack_ranges;
    streams->options.max_streams_per_session = core_->config.max_streams_per_session;
    streams->options.routing_word = static_cast<uint32_t>(core_->node_id);
    streams->peers = peers_;
    streams->sender = transport_->sender();
    streams->lifecycle = lifecycle_;
    // A peer takes selective acknowledgements when its folded announcement
    // carries the tag (the fold is set once `create` has built the node).
    streams->ack_ranges.set_lookup([caps = std::weak_ptr<CapabilityState>(capabilities_)](uint64_t peer) {
        const auto live = caps.lock();
        return live && live->index && peer_advertises_ack_ranges(*live->index, peer);
    });
    inbound_->streams = std::move(streams);
    if (transport_->router) transport_->router->set_send_transport(transport_->socket->transport());
    // The handler slots; entity messages go to the fold registry until a
    // component installs another handler.
    inbound_->handlers = std::make_shared<HandlerSlots>();
    inbound_->nat = nat_;
    inbound_->handlers->entity.install(std::make_shared<FoldEntityHandler>(core_->folds));
    // The configuration passed `validate` before the parts were built.
    org_->replay = std::make_shared<AdmissionReplayCache>(core_->config.admission_replay);
    install_announcements(*this);
    install_identity_proofs(*this);
    install_channels(*this);
    install_sensing(*sensing_, *core_);
    install_sensing_reports(*this);
}

namespace {

using bus::AdapterError;

// The beacon's initial time-to-live: the hop limit the node's proximity
// graph is built with (its last fixed setting, 3).
constexpr uint8_t kBeaconInitialTtl = 3;

// Bit 48 marks a stream id as a channel's own stream.
constexpr uint64_t kChannelStreamBit = uint64_t{1} << 48;

uint32_t socket_buffer(uint64_t configured) {
    return configured > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(configured);
}

// The node authority directory: the adopted authority is loaded and checked
// against this node's own entity id. Blocking file work.
Result<NodeAuthority, AdapterError> open_node_authority(const std::filesystem::path& dir, const AuthorityId32& node) {
    auto opened = NodeAuthority::open_dir(dir, node);
    if (!opened) return Err(AdapterError::fatal("node authority startup refusal: " + opened.error().display()));
    return std::move(*opened);
}

// Opens the floor store and replays its records into `floors`, in order.
Result<std::shared_ptr<SubnetFloorStore>, AdapterError> restore_floors(
    const std::filesystem::path& dir, std::span<const SubnetAuthorityConfig> authorities, SubnetFloors& floors) {
    auto opened = SubnetFloorStore::open(dir);
    if (!opened) return Err(AdapterError::fatal("subnet floor store: " + opened.error().display()));
    auto replayed = replay_floor_records(opened->records, authorities, floors);
    if (!replayed) return Err(AdapterError::fatal(replayed.error().display()));
    return std::move(opened->store);
}

}  // namespace

rt::Task<Result<std::shared_ptr<MeshNode>, AdapterError>> MeshNode::create(identity::EntityKeypair identity,
                                                                         MeshNodeConfig config) {
    // The record's own checks: exports, owner certificate, admission bounds,
    // queue capacities.
    auto exports = validate(config);
    if (!exports) co_return Err(std::move(exports.error()));
    std::shared_ptr<const NodeAuthority> authority;
    if (config.node_authority_dir) {
        // Off the async workers: the load may wait for another process's
        // lock on the revocation state.
        auto load = [dir = *config.node_authority_dir, node = identity.entity_id().bytes] {
            return open_node_authority(dir, node);
        };
        Result<NodeAuthority, AdapterError> opened = Err(AdapterError::fatal("node authority startup refusal"));
        if (auto handle = rt::Handle::current()) {
            auto joined = co_await handle->spawn_blocking(std::move(load)).join();
            if (!joined) co_return Err(AdapterError::fatal("node authority startup refusal: " + joined.error().text));
            opened = std::move(*joined);
        } else {
            opened = load();
        }
        if (!opened) co_return Err(std::move(opened.error()));
        authority = std::make_shared<const NodeAuthority>(std::move(*opened));
    }

    auto core = std::make_shared<NodeCore>(std::move(identity), std::move(config));
    const MeshNodeConfig& cfg = core->config;
    core->node_id = core->identity.node_id();
    core->static_keys = cfg.static_secret_key ? crypto::StaticKeypair::from_secret(*cfg.static_secret_key)
                                              : crypto::StaticKeypair::generate();
    core->shard_count = platform::default_shard_count();

    // The node's UDP socket, with the session layer on it.
    const auto ex = rt::io_executor(co_await boost::asio::this_coro::executor);
    std::shared_ptr<net::UdpTransport> udp = cfg.transport;
    if (!udp) {
        auto bound = net::UdpTransport::bind(ex, cfg.bind_addr, socket_buffer(cfg.socket_recv_buffer),
                                             socket_buffer(cfg.socket_send_buffer));
        if (!bound) co_return Err(AdapterError::connection("bind failed: " + bound.error().display()));
        udp = std::move(*bound);
    }
    auto transport = std::make_shared<Transport>();
    transport->socket = std::make_shared<net::session::SessionSocket>(std::move(udp), cfg.handshake_pacing);

    // The router, on a loopback port of its own; its routes expire after
    // three session timeouts.
    net::RouterConfig router_cfg;
    router_cfg.bind_addr = SocketAddr::v4({127, 0, 0, 1}, 0);
    router_cfg.local_node_id = core->node_id;
    router_cfg.queue_capacity = cfg.stream_inbox_capacity;
    router_cfg.quantum = cfg.router_queue_setting;
    auto router = net::Router::create(ex, router_cfg);
    if (!router) co_return Err(AdapterError::connection("router bind failed: " + router.error().display()));
    transport->router = std::move(*router);
    transport->router->routes()->set_max_route_age_ns(
        net::max_route_age_for_session_timeout(cfg.session_timeout.as_nanos_saturating()));

    core->folds = std::make_shared<FoldRegistry>();
    auto capability_index = std::make_shared<CapabilityIndex>(
        FoldClocks::system(), std::chrono::seconds(honoured_ttl_secs(UINT32_MAX, cfg.announcement_bounds.ttl_ceiling)),
        cfg.announcement_bounds.entries_per_origin);
    core->folds->register_handler(make_capability_fold_handler(capability_index));

    auto lifecycle = std::make_shared<Lifecycle>(ex);
    transport->tunnels = std::make_shared<net::RelayTunnels>();
    transport->pooled = std::make_shared<PooledSender>(transport->sender(), ex);

    auto peers = std::make_shared<PeerTable>(core->shard_count);

    // Liveness: one address book under the failure detector and route
    // failover; the beacon source carries the node's origin block.
    auto liveness = std::make_shared<Liveness>();
    liveness->addresses = std::make_shared<PeerAddressBook>();
    liveness->beacons = std::make_shared<BeaconSource>(origin_block_for(core->node_id), kBeaconInitialTtl);
    liveness->beacon_debounce = std::make_shared<BeaconDebounce>(cfg.beacon_burst_interval);
    liveness->departed = std::make_shared<DepartedPeers>();
    liveness->presence = std::make_shared<PresenceTable>(core->shard_count);
    liveness->status_entries = std::make_shared<StampedEntries>(core->shard_count);
    liveness->transient_marks = std::make_shared<TransientPeerMarks>(core->shard_count);
    auto routing = std::make_shared<Routing>();
    init_routing_parts(*routing, core->shard_count, core->node_id);
    routing->failover = std::make_shared<RouteFailover>(
        transport->router->routes(), liveness->addresses,
        [peers](uint64_t node_id) -> std::optional<SessionHint> {
            auto e = peers->entry(node_id);
            if (!e || !e->session) return std::nullopt;
            return SessionHint{e->session->session_id(), e->addr, e->kind != PeerPathKind::Direct};
        });
    // The detector reports failures and recoveries to the node's handlers,
    // which hold the components they touch (never the detector itself).
    auto health = std::make_shared<PeerHealthContext>();
    health->failover = routing->failover;
    health->departed = liveness->departed;
    health->routing = routing;
    health->retire_capability_records = [index = std::weak_ptr<CapabilityIndex>(capability_index)](uint64_t node) {
        if (auto i = index.lock()) i->retire_publisher(node, capability::FoldClock::now());
    };
    auto peer_identity = std::make_shared<PeerIdentity>();
    health->forget_peer_entity = [ids = std::weak_ptr<PeerIdentity>(peer_identity)](uint64_t node) {
        if (auto i = ids.lock()) forget_proven_peer(*i, node);
    };
    health->hooks = liveness->health_hooks;
    health->bursts = BeaconBurstInputs{liveness->beacons, liveness->beacon_debounce, peers, transport->sender(), ex,
                                       lifecycle->stop_token()};
    liveness->detector = std::make_shared<FailureDetector>(
        FailureDetectorConfig{.base_interval = cfg.heartbeat_interval}, liveness->addresses,
        make_peer_health_handlers(std::move(health)));
    routing->failover->install_generation_check(
        [detector = std::weak_ptr<FailureDetector>(liveness->detector)](uint64_t node_id, uint64_t generation) {
            auto d = detector.lock();
            return d && d->generation_matches(node_id, generation);
        });

    // Subnets: exports, authorities, the floors restored from the store.
    auto subnet = std::make_shared<SubnetState>();
    subnet->exports = std::make_shared<const std::map<std::string, SubnetExportConfig>>(std::move(exports->by_name));
    subnet->authorities = std::make_shared<const std::vector<SubnetAuthorityConfig>>(cfg.subnet_authorities);
    subnet->floors = std::make_shared<SubnetFloors>(core->shard_count);
    subnet->facts = std::make_shared<SubnetFactTables>(core->shard_count);
    subnet->admitted = std::make_shared<AdmittedMembers>(core->shard_count);
    subnet->admission = std::make_shared<SubnetAdmission>(
        core->shard_count, std::shared_ptr<PeerEntities>(peer_identity, &peer_identity->entities));
    subnet->exchanges = std::make_shared<ShardedMap<uint64_t, SubnetState::PendingExchange>>(core->shard_count);
    subnet->peer_subnets = std::make_shared<ShardedMap<uint64_t, SubnetId>>(core->shard_count);
    if (cfg.subnet_floor_store_dir) {
        auto store = restore_floors(*cfg.subnet_floor_store_dir, *subnet->authorities, *subnet->floors);
        if (!store) co_return Err(std::move(store.error()));
        subnet->floor_store = std::move(*store);
    }
    if (cfg.subnet_control_channel) {
        subnet->control_stream_id = wire::ChannelKey(*cfg.subnet_control_channel).channel_hash() | kChannelStreamBit;
    }

    auto rpc = std::make_shared<RpcState>();
    rpc->server = std::make_shared<RpcServerState>();
    rpc->cancels = std::make_shared<CancelTable>();

    core->instance_number = next_instance_number();
    core->built_at = std::chrono::steady_clock::now();
    instance_registry_insert(core->instance_number, rpc->server);

    Parts parts{std::move(core),    std::move(lifecycle),            std::move(transport), std::move(peers),
                std::move(liveness), std::move(routing),              std::move(subnet),    std::move(rpc),
                std::move(peer_identity)};
    auto node = std::shared_ptr<MeshNode>(new MeshNode(std::move(parts)));
    node->nat_->routed->node = node;
    node->capabilities_->index = std::move(capability_index);
    install_island_host_filter(*node->capabilities_);
    node->capabilities_->placement = std::make_shared<PlacementTags>();
    // Owner-certificate emission is sourced only from an adopted authority
    // (validate refuses the flag without a directory).
    if (authority) {
        if (auto installed = node->install_node_authority(std::move(authority)); !installed)
            co_return Err(AdapterError::fatal("node authority startup refusal: " + installed.error().display()));
    }
    if (node->core_->config.emit_owner_cert) {
        if (auto on = enable_owner_cert_emission(*node->org_); !on)
            co_return Err(AdapterError::fatal("owner-cert emission: " + on.error().display()));
    }
    co_return node;
}

uint64_t MeshNode::node_id() const { return core_->node_id; }
uint64_t MeshNode::instance_number() const { return core_->instance_number; }
SocketAddr MeshNode::local_addr() const { return transport_->local_addr(); }

void MeshNode::cancel(uint64_t token) { rpc_->cancels->cancel(token); }

}  // namespace zor::mesh
