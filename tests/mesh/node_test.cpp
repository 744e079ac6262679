// A mesh node built from its configuration: its sockets, refusals, keys,
// ids and persisted floors; start, shutdown and teardown.
#include "mesh/node.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xxhash.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <fstream>

#include "identity/entity.h"
#include "mesh/instance_registry.h"
#include "mesh/lifecycle.h"
#include "mesh/node_core.h"
#include "mesh/rpc_state.h"
#include "mesh/cancel_table.h"
#include "mesh/subnet/floor_store.h"
#include "mesh/subnet_state.h"
#include "mesh/transport.h"
#include "net/router.h"
#include "net/session/session_socket.h"
#include "net/udp_transport.h"
#include "node_test_util.h"
#include "rt/sync.h"
#include "subnet_frames.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace zor::mesh {
namespace node_test {

using testing::NodeTest;
using zor::testing::wait_until;

std::shared_ptr<MeshNode> must(Result<std::shared_ptr<MeshNode>, bus::AdapterError> r) {
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? std::move(*r) : nullptr;
}

// A UDP socket bound without SO_REUSEADDR; -1 when the bind fails.
int bind_plain_udp(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

using zor::testing::TempDir;

TEST_F(NodeTest, DefaultsBuildAnIdleNodeOnAnEphemeralPort) {
    auto a = must(run(MeshNode::create(identity::EntityKeypair::generate(), loopback_config())));
    auto b = must(run(MeshNode::create(identity::EntityKeypair::generate(), loopback_config())));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->local_addr().port, 0);
    EXPECT_FALSE(a->lifecycle()->started());
    EXPECT_TRUE(a->lifecycle()->task_names().empty());
    EXPECT_EQ(b->instance_number(), a->instance_number() + 1);
    EXPECT_NE(instance_registry_get(a->instance_number()), nullptr);
    // The router always binds a loopback port of its own.
    EXPECT_EQ(a->transport()->router->local_addr().to_string().rfind("127.0.0.1:", 0), 0u);
    EXPECT_NE(a->transport()->router->local_addr().port, 0);
}

TEST_F(NodeTest, RefusalsCarryTheirKindAndText) {
    const int taken = bind_plain_udp(0);
    ASSERT_GE(taken, 0);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&bound), &len), 0);

    auto busy = loopback_config();
    busy.bind_addr = SocketAddr::v4({127, 0, 0, 1}, ntohs(bound.sin_port));
    auto r = run(MeshNode::create(identity::EntityKeypair::generate(), std::move(busy)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, bus::AdapterError::Kind::Connection);
    EXPECT_EQ(r.error().display().rfind("connection error: bind failed: ", 0), 0u) << r.error().display();
    ::close(taken);

    // A second node on a node's own address fails too: nodes never share a port.
    auto first = run(MeshNode::create(identity::EntityKeypair::generate(), loopback_config()));
    ASSERT_TRUE(first.has_value());
    auto same = loopback_config();
    same.bind_addr = (*first)->local_addr();
    r = run(MeshNode::create(identity::EntityKeypair::generate(), std::move(same)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "connection error: bind failed: Address already in use (os error 98)");
    run((*first)->shutdown());

    auto owner_cert = loopback_config();
    owner_cert.emit_owner_cert = true;
    r = run(MeshNode::create(identity::EntityKeypair::generate(), std::move(owner_cert)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "fatal error: emit_owner_cert requires node_authority_dir: emission is sourced only from an adopted "
              "authority");

    // A world-writable authority directory is not a trusted boundary.
    TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    auto untrusted = loopback_config();
    untrusted.node_authority_dir = dir.path();
    r = run(MeshNode::create(identity::EntityKeypair::generate(), std::move(untrusted)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display().rfind("fatal error: node authority startup refusal: ", 0), 0u)
        << r.error().display();
}

TEST_F(NodeTest, StaticKeyComesFromTheConfiguredSecretOrIsFresh) {
    crypto::Key32 secret;
    std::array<uint8_t, 32> raw;
    raw.fill(0x5A);
    secret = crypto::Key32(raw);
    std::array<uint8_t, 32> expected{};
    ASSERT_EQ(crypto_scalarmult_base(expected.data(), raw.data()), 0);

    auto with_secret = [&] {
        auto cfg = loopback_config();
        cfg.static_secret_key = secret;
        return cfg;
    };
    auto a = must(run(MeshNode::create(identity::EntityKeypair::generate(), with_secret())));
    auto b = must(run(MeshNode::create(identity::EntityKeypair::generate(), with_secret())));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->core()->static_keys.public_key, expected);
    EXPECT_EQ(b->core()->static_keys.public_key, expected);

    const auto id = identity::EntityKeypair::generate();
    auto c = must(run(MeshNode::create(id, loopback_config())));
    auto d = must(run(MeshNode::create(id, loopback_config())));
    ASSERT_TRUE(c && d);
    EXPECT_NE(c->core()->static_keys.public_key, d->core()->static_keys.public_key);
    EXPECT_EQ(c->node_id(), id.node_id());
}

TEST_F(NodeTest, RouteExpiryIsThreeSessionTimeoutsSaturating) {
    auto cfg = loopback_config();
    auto a = must(run(MeshNode::create(identity::EntityKeypair::generate(), cfg)));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->transport()->router->routes()->max_route_age_ns(), 90'000'000'000ull);
    cfg.session_timeout = Duration::from_secs(UINT64_MAX / 2'000'000'000ull);
    auto b = must(run(MeshNode::create(identity::EntityKeypair::generate(), cfg)));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->transport()->router->routes()->max_route_age_ns(), UINT64_MAX);
}

TEST_F(NodeTest, ControlChannelStreamIdIsTheChannelHashWithBit48) {
    auto cfg = loopback_config();
    cfg.subnet_control_channel = channel::ChannelName::make("subnet/control").value();
    auto a = must(run(MeshNode::create(identity::EntityKeypair::generate(), std::move(cfg))));
    ASSERT_TRUE(a);
    const std::string name = "subnet/control";
    EXPECT_EQ(a->subnet()->control_stream_id, XXH3_64bits(name.data(), name.size()) | (uint64_t{1} << 48));
    auto plain = must(run(MeshNode::create(identity::EntityKeypair::generate(), loopback_config())));
    EXPECT_FALSE(plain->subnet()->control_stream_id.has_value());
}

// Two authorities sign a floor each; the node restarts knowing only the
// first: its floor comes back, the other's record is skipped.
TEST_F(NodeTest, FloorStoreSurvivesARestartAndSkipsAuthoritiesNoLongerConfigured) {
    TempDir tmp;
    const auto store_dir = tmp.path() / "floors";
    const auto key_a = testing::signing_key(1);
    const auto key_b = testing::signing_key(2);
    testing::Head head_a{.authority = testing::key32(0xA1)};
    testing::Head head_b{.authority = testing::key32(0xB2)};
    auto authority = [](const testing::Key32& id, const crypto::Ed25519SigningKey& key) {
        SubnetAuthorityConfig a;
        a.authority = id;
        a.roots.push_back(key.public_key());
        a.maximum_grant_lifetime_secs = 3600;
        return a;
    };

    auto cfg = loopback_config();
    cfg.subnet_floor_store_dir = store_dir;
    cfg.subnet_authorities = {authority(head_a.authority, key_a), authority(head_b.authority, key_b)};
    auto node = must(run(MeshNode::create(identity::EntityKeypair::generate(), cfg)));
    ASSERT_TRUE(node);
    ASSERT_TRUE(node->subnet()->floor_store->append(testing::floor_frame(key_a, 9, 1, head_a)).has_value());
    ASSERT_TRUE(node->subnet()->floor_store->append(testing::floor_frame(key_b, 4, 1, head_b)).has_value());
    ASSERT_TRUE(node->start().has_value());

    // The live store belongs to the running node.
    auto second = run(MeshNode::create(identity::EntityKeypair::generate(), cfg));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().display(),
              "fatal error: subnet floor store: subnet floor store: enrollment storage is already owned");

    run(node->shutdown());
    node.reset();

    cfg.subnet_authorities = {authority(head_a.authority, key_a)};
    auto again = must(run(MeshNode::create(identity::EntityKeypair::generate(), cfg)));
    ASSERT_TRUE(again);
    const auto& floors = *again->subnet()->floors;
    const auto a_floor = floors.revocation_floor(head_a.authority, head_a.epoch, SubnetId{head_a.subnet});
    ASSERT_TRUE(a_floor.has_value());
    EXPECT_EQ(a_floor->floor, 9u);
    EXPECT_FALSE(floors.revocation_floor(head_b.authority, head_b.epoch, SubnetId{head_b.subnet}).has_value());
    again.reset();

    // A flipped byte anywhere in the snapshot refuses the store.
    const auto snapshot = store_dir / "enrollment.snapshot";
    std::fstream f(snapshot, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(12);
    char c = 0;
    f.read(&c, 1);
    c ^= 0x01;
    f.seekp(12);
    f.write(&c, 1);
    f.close();
    auto corrupt = run(MeshNode::create(identity::EntityKeypair::generate(), cfg));
    ASSERT_FALSE(corrupt.has_value());
    EXPECT_EQ(corrupt.error().display(), "fatal error: subnet floor store: subnet floor store is corrupt");
}

TEST_F(NodeTest, FloorReplayRefusalNamesTheKindBare) {
    TempDir tmp;
    const auto key_a = testing::signing_key(1);
    testing::Head head_a{.authority = testing::key32(0xA1)};
    {
        auto opened = SubnetFloorStore::open(tmp.path() / "floors");
        ASSERT_TRUE(opened.has_value());
        // A descriptor is not a floor fact: replay refuses it.
        ASSERT_TRUE(opened->store->append(testing::descriptor_frame(key_a, 1, head_a)).has_value());
    }
    auto cfg = loopback_config();
    cfg.subnet_floor_store_dir = tmp.path() / "floors";
    SubnetAuthorityConfig a;
    a.authority = head_a.authority;
    a.roots.push_back(key_a.public_key());
    a.maximum_grant_lifetime_secs = 3600;
    cfg.subnet_authorities = {a};
    auto r = run(MeshNode::create(identity::EntityKeypair::generate(), cfg));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "fatal error: subnet floor store replay refused: invalid_format");
    // The refused store was closed with the failed construction.
    EXPECT_TRUE(SubnetFloorStore::open(tmp.path() / "floors").has_value());
}

TEST_F(NodeTest, StartOnceAndNeverDuringAnAcceptOrAfterShutdown) {
    auto node = must(run(MeshNode::create(identity::EntityKeypair::generate(), loopback_config())));
    ASSERT_TRUE(node);
    {
        auto accept = node->lifecycle()->begin_accept();
        ASSERT_TRUE(accept.has_value());
        auto refused = node->start();
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, bus::AdapterError::Kind::Fatal);
        EXPECT_FALSE(node->lifecycle()->started());
    }
    ASSERT_TRUE(node->start().has_value());
    const auto rows = node->lifecycle()->task_names();
    EXPECT_FALSE(rows.empty());
    ASSERT_TRUE(node->start().has_value());  // a second start does nothing
    EXPECT_EQ(node->lifecycle()->task_names(), rows);
    EXPECT_FALSE(node->lifecycle()->begin_accept().has_value());  // accept refuses once started
    EXPECT_EQ(node->lifecycle()->accepts_in_flight(), 0u);

    run(node->shutdown());
    auto after = node->start();
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().display(), "fatal error: MeshNode has been shut down");
}

// Waits on a notification nobody sends and ignores the stop token.
rt::Task<void> stubborn(rt::Notify never, std::shared_ptr<std::atomic<bool>> parked) {
    parked->store(true);
    co_await never.notified();
}

// A started node running one more task that ignores the stop token, parked
// in its wait; null (with the failure reported) when any step failed.
std::shared_ptr<MeshNode> started_with_stubborn_task(rt::Runtime& runtime, MeshNodeConfig cfg) {
    auto node = must(runtime.block_on(MeshNode::create(identity::EntityKeypair::generate(), std::move(cfg))));
    if (!node || !node->start().has_value()) {
        ADD_FAILURE() << "the node did not build and start";
        return nullptr;
    }
    auto parked = std::make_shared<std::atomic<bool>>(false);
    node->lifecycle()->spawn_task("stubborn", stubborn(rt::Notify(), parked));
    if (!wait_until([&] { return parked->load(); })) {
        ADD_FAILURE() << "the stubborn task never parked";
        return nullptr;
    }
    return node;
}

// A call reserved in the node's server state under an admission view that
// admits; the reservation keeps the record until it is dropped.
std::expected<Reservation, AdmissionRefusal> reserve_served_call(RpcServerState& server, uint64_t call_id) {
    auto view = std::make_shared<OrgAdmissionView>();
    view->words.credential = 1;
    server.set_admission_view(view);
    return server.reserve_call(CallKey{{}, call_id}, 1'000);
}

TEST_F(NodeTest, ShutdownAbortsTasksThatIgnoreTheStopAndCompletesServedCalls) {
    auto node = started_with_stubborn_task(*rt, loopback_config());
    ASSERT_TRUE(node);

    auto server = node->rpc()->server;
    auto call = reserve_served_call(*server, 7);
    ASSERT_TRUE(call.has_value());

    run(node->shutdown());  // bounded by the shrunk join bounds
    EXPECT_TRUE(node->lifecycle()->task_names().empty());
    EXPECT_TRUE(node->lifecycle()->shutting_down());
    EXPECT_EQ(server->outcome(CallKey{{}, 7}), CallOutcome::of(CallOutcome::Kind::NodeShutdown));
    run(node->shutdown());  // finds everything stopped
}

TEST_F(NodeTest, CancelReachesEveryCallHoldingTheToken) {
    auto node = must(run(MeshNode::create(identity::EntityKeypair::generate(), loopback_config())));
    ASSERT_TRUE(node);
    auto first = node->rpc()->cancels->acquire(99);
    auto second = node->rpc()->cancels->acquire(99);
    node->cancel(99);
    EXPECT_TRUE(first.is_cancelled());
    EXPECT_TRUE(second.is_cancelled());
    EXPECT_TRUE(node->rpc()->cancels->acquire(99).is_cancelled());  // a late holder sees it too
}

TEST_F(NodeTest, DroppingANodeCompletesItsCallsAndRemovesItsRegistryEntry) {
    auto node = must(run(MeshNode::create(identity::EntityKeypair::generate(), loopback_config())));
    ASSERT_TRUE(node);
    const uint64_t instance = node->instance_number();
    auto server = node->rpc()->server;
    auto call = reserve_served_call(*server, 1);
    ASSERT_TRUE(call.has_value());
    node.reset();
    EXPECT_EQ(instance_registry_get(instance), nullptr);
    EXPECT_EQ(server->outcome(CallKey{{}, 1}), CallOutcome::of(CallOutcome::Kind::NodeShutdown));
}

// Every component of a node, watched from outside.
struct Watch {
    std::vector<std::weak_ptr<const void>> parts;
    explicit Watch(const MeshNode& n) {
        parts = {n.core(),         n.lifecycle(),     n.transport(), n.peers(),         n.liveness(),
                 n.inbound(),      n.routing(),       n.channels(),  n.peer_identity(), n.capabilities(),
                 n.nat(),          n.subnet(),        n.org(),       n.sensing(),       n.rpc(),
                 n.transport()->socket, n.transport()->router};
        // The kernel sockets themselves: the tasks that received on them may
        // still hold them for a moment after the components above are gone.
        parts.push_back(n.transport()->socket->transport()->port());
        parts.push_back(n.transport()->router->transport()->port());
    }
    bool all_gone() const {
        for (const auto& p : parts)
            if (!p.expired()) return false;
        return true;
    }
};

TEST_F(NodeTest, NothingOutlivesAStoppedOrDroppedNodeAndItsPortIsFree) {
    for (const bool graceful : {true, false}) {
        SCOPED_TRACE(graceful ? "shutdown, then drop" : "drop while started");
        auto node = started_with_stubborn_task(*rt, loopback_config());
        ASSERT_TRUE(node);
        const uint16_t port = node->local_addr().port;
        Watch watch(*node);
        if (graceful) run(node->shutdown());
        node.reset();
        EXPECT_TRUE(wait_until([&] { return watch.all_gone(); }));
        // The port is free once its socket is gone; the check waits with a
        // deadline rather than sampling once, so a loaded machine finishing
        // the last close a moment late does not fail it.
        int fd = -1;
        EXPECT_TRUE(wait_until([&] { return (fd = bind_plain_udp(port)) >= 0; })) << "port " << port << " still bound";
        if (fd >= 0) ::close(fd);
    }
}

// The entry layer's runtime holder may go first: the node keeps the
// runtime it was built and started on running until the node is dropped.
TEST_F(NodeTest, ANodeHoldsItsRuntimeUntilDropped) {
    auto own = rt::Runtime::create({.worker_threads = 1});
    std::weak_ptr<rt::Runtime> watched = own;
    auto node = must(own->block_on(MeshNode::create(identity::EntityKeypair::generate(), loopback_config())));
    ASSERT_TRUE(node);
    node->hold_runtime(own);
    node->hold_runtime(own);  // once per runtime
    auto start_on = [](std::shared_ptr<MeshNode> n) -> rt::Task<bool> { co_return n->start().has_value(); };
    ASSERT_TRUE(own->block_on(start_on(node)));
    own.reset();
    ASSERT_FALSE(watched.expired());

    // Work posted to the node's executor still runs.
    std::atomic<bool> ran{false};
    boost::asio::post(node->lifecycle()->executor(), [&] { ran = true; });
    EXPECT_TRUE(wait_until([&] { return ran.load(); }));

    node.reset();
    EXPECT_TRUE(wait_until([&] { return watched.expired(); }));
}

}  // namespace node_test
}  // namespace zor::mesh
