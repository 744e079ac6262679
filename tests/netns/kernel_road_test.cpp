// Mesh nodes on the kernel NAT network: A on hostA behind natA, B on hostB
// behind natB, C and D public; every node's socket bound in its host's
// namespace, all nodes on one runtime. A and B hold sessions with C and D.
// Classification sweeps see the routers' kinds; the rendezvous through a
// coordinator the node picks punches two cones for real ("PH" probes and
// acknowledgements crossing both routers), falls back to the relay
// against a symmetric router, and under loss still ends every call in one
// counted and journalled outcome. Every handshake is real: a punched path
// then carries A's stream traffic to B straight through both routers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <vector>

#include "capability/capability_set.h"
#include "identity/entity.h"
#include "mesh/config.h"
#include "mesh/connect/direct_connect.h"
#include "mesh/connect/traversal_arms.h"
#include "mesh/connect/traversal_journal.h"
#include "mesh/peer_table.h"
#include "mesh/route/forwarding.h"
#include "mesh/routing.h"
#include "mesh/streams/stream_inbox.h"
#include "mesh/streams/stream_types.h"
#include "mesh/nat_state.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "net/udp_transport.h"
#include "netns/kernel_nat.h"
#include "rt/runtime.h"
#include "support/wait.h"

namespace zor::netns {
namespace {

using mesh::MeshNode;
using mesh::NatClass;
using zor::testing::wait_until;

// The node's transport, its socket bound inside `ns` (the calling thread
// enters the namespace for the bind only).
std::shared_ptr<net::UdpTransport> transport_in(const std::string& ns, const boost::asio::any_io_executor& ex,
                                                const SocketAddr& addr) {
    const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    std::shared_ptr<net::UdpTransport> out;
    if (home >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0) {
        auto bound = net::UdpTransport::bind(ex, addr, 262144, 262144);
        if (bound) out = std::move(*bound);
        (void)::setns(home, CLONE_NEWNET);
    }
    if (home >= 0) ::close(home);
    if (target >= 0) ::close(target);
    return out;
}

class KernelNatRoad : public ::testing::Test {
protected:
    std::shared_ptr<rt::Runtime> rt = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
    std::shared_ptr<MeshNode> a, b, c, d;

    // A timed operation runs as its task.
    template <class T>
    auto run(rt::Timeout<T> t) {
      return run(std::move(t).task());
    }
    template <class T>
    T run(rt::Task<T> t) {
        return rt->block_on(std::move(t));
    }

    void TearDown() override {
        for (auto* n : {&a, &b, &c, &d}) {
            if (*n) run((*n)->shutdown());
            *n = nullptr;
        }
        tear_down_network();
    }

    std::shared_ptr<MeshNode> make(const std::string& ns, SocketAddr addr) {
        std::random_device rd;
        std::array<uint8_t, 32> seed, psk;
        for (auto& x : seed) x = static_cast<uint8_t>(rd());
        psk.fill(0x42);
        auto cfg = mesh::MeshNodeConfig::make(addr, psk);
        cfg.transport = transport_in(ns, rt->executor(), addr);
        EXPECT_TRUE(cfg.transport) << "bind in " << ns;
        if (!cfg.transport) return nullptr;
        cfg.timings.task_join_bound = Duration::from_millis(50);
        cfg.timings.task_abort_join_bound = Duration::from_millis(500);
        cfg.heartbeat_interval = Duration::from_millis(500);
        cfg.min_reannounce_interval = Duration::from_millis(1);
        cfg.auto_direct_upgrade = false;
        cfg.traversal.punch_timeout = Duration::from_secs(2);
        cfg.traversal.punch_lead_time = Duration::from_millis(50);
        cfg.handshake_timeout = Duration::from_secs(1);
        auto r = run(MeshNode::create(identity::EntityKeypair::from_seed(seed), std::move(cfg)));
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r : nullptr;
    }
    void link(const std::shared_ptr<MeshNode>& initiator, const std::shared_ptr<MeshNode>& responder) {
        auto accepted = rt->spawn(responder->accept(initiator->node_id()));
        auto connected = run(initiator->connect(responder->local_addr(), responder->core()->static_keys.public_key,
                                                responder->node_id()));
        ASSERT_TRUE(connected) << connected.error().display();
        auto joined = run(accepted.join());
        ASSERT_TRUE(joined && *joined);
    }
    void build(NatSpec spec) {
        auto failed = build_network(spec);
        ASSERT_FALSE(failed) << *failed;
        a = make("hostA", with_port(kHostA, 5000));
        b = make("hostB", with_port(kHostB, 6000));
        c = make("hostC", with_port(kHostC, 7000));
        d = make("hostD", with_port(kHostD, 7000));
        ASSERT_TRUE(a && b && c && d);
        link(a, c);
        link(b, c);
        link(a, d);
        link(b, d);
        for (auto* n : {&a, &b, &c, &d}) ASSERT_TRUE((*n)->start());
    }
    void classify_both() {
        for (auto* n : {&b, &a}) {
            run((*n)->reclassify_nat());
            auto sent = run((*n)->announce_capabilities(capability::CapabilitySet{}));
            ASSERT_TRUE(sent) << sent.error().display();
        }
        ASSERT_TRUE(wait_until([&] {
            return a->peer_nat_type(b->node_id()) == b->nat_type() && c->peer_reflex_addr(b->node_id()) &&
                   d->peer_reflex_addr(b->node_id());
        }));
    }
    // A's connect_direct_auto to B, and the journal entry it left.
    std::pair<bool, mesh::TraversalEntry> call_auto() {
        const uint64_t before = a->nat()->journal->recorded();
        auto r = run(a->connect_direct_auto(b->node_id(), b->core()->static_keys.public_key));
        EXPECT_EQ(a->nat()->journal->recorded(), before + 1);
        const auto entries = a->nat()->journal->entries();
        return {r.has_value(), entries.empty() ? mesh::TraversalEntry{} : entries.back()};
    }
    uint64_t forwarded_by_public_nodes() const {
        return c->routing()->forward_counters->routed_forwarded.load() +
               d->routing()->forward_counters->routed_forwarded.load();
    }
};

TEST_F(KernelNatRoad, SweepsSeeTheRouterKinds) {
    build({NatKind::PortRestricted, NatKind::Symmetric, 0});
    run(a->reclassify_nat());
    run(b->reclassify_nat());
    EXPECT_EQ(a->nat_type(), NatClass::Cone);
    EXPECT_EQ(b->nat_type(), NatClass::Symmetric);
    ASSERT_TRUE(a->reflex_addr() && b->reflex_addr());
    EXPECT_EQ(with_port(*a->reflex_addr(), 0), kNatAWan);
    EXPECT_EQ(a->reflex_addr()->port, 5000);  // masquerade keeps a free port
    EXPECT_EQ(with_port(*b->reflex_addr(), 0), kNatBWan);
}

TEST_F(KernelNatRoad, ConesPunchAndASymmetricSideIsRelayed) {
    for (const NatKind kind_b : {NatKind::PortRestricted, NatKind::Symmetric}) {
        TearDown();
        build({NatKind::PortRestricted, kind_b, 0});
        classify_both();
        const auto started = std::chrono::steady_clock::now();
        const auto [ok, entry] = call_auto();
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(ok) << entry.display();
        const mesh::TraversalSnapshot s = a->traversal_stats();
        const auto path = a->peers()->entry(b->node_id());
        ASSERT_TRUE(path);
        const SocketAddr* next = path->addr.udp_addr();
        ASSERT_TRUE(next);
        if (kind_b == NatKind::Symmetric) {
            EXPECT_EQ(entry.result, mesh::TraversalResult::Relayed) << entry.display();
            EXPECT_EQ(entry.reason, mesh::TraversalReason::AckTimeout);
            EXPECT_EQ(s.punch_timeouts, 1u);
            EXPECT_EQ(s.relay_fallbacks, 1u);
            EXPECT_TRUE(*next == c->local_addr() || *next == d->local_addr());
            continue;
        }
        EXPECT_EQ(entry.result, mesh::TraversalResult::Punched) << entry.display();
        EXPECT_EQ(s.punches_succeeded, 1u);
        EXPECT_EQ(with_port(*next, 0), kNatBWan);  // straight at natB
        std::printf("kernel NAT: direct path to B after %lld ms\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

        // A's stream traffic reaches B from natA's outside address, and
        // neither public node forwards any of it.
        auto inbox = b->open_stream_inbox(0x5151, 64);
        auto stream = a->open_stream(b->node_id(), 0x5151, mesh::streams::StreamOpenConfig{});
        ASSERT_TRUE(stream);
        const uint64_t forwarded = forwarded_by_public_nodes();
        for (int i = 0; i < 8; ++i) {
            std::vector<Bytes> batch;
            batch.push_back(Bytes::copy_from(std::string(300, static_cast<char>('a' + i))));
            auto sent = run(a->send_on_stream(*stream, std::move(batch)));
            ASSERT_TRUE(sent);
        }
        int received = 0;
        ASSERT_TRUE(wait_until([&] {
            while (auto got = inbox->try_recv()) {
                EXPECT_EQ(got->peer_node_id, a->node_id());
                ++received;
            }
            return received == 8;
        }));
        EXPECT_EQ(forwarded_by_public_nodes(), forwarded);
        const auto back = b->peers()->entry(a->node_id());
        ASSERT_TRUE(back);
        ASSERT_TRUE(back->addr.udp_addr());
        EXPECT_EQ(with_port(*back->addr.udp_addr(), 0), kNatAWan);
    }
}

// Each call on a network of its own (a session left by an earlier call
// would make the next one "already direct" with no handshake), for every
// pair of router kinds at 0 % and 20 % loss on both routers: every call
// punches or relays, with one journal entry and one handshake; none fails.
// How often a pair punches is printed, not asserted: the figures CI holds
// the punching to are the simulated matrix's. ZOR_KERNEL_ROAD_CALLS sets
// the calls per pair and loss (1 by default; scripts/bench-mesh runs more
// and prints the direct rate per pair).
const char* kind_name(NatKind k) {
    switch (k) {
        case NatKind::FullCone: return "full cone";
        case NatKind::PortRestricted: return "port-restricted";
        case NatKind::Symmetric: return "symmetric";
    }
    return "?";
}

TEST_F(KernelNatRoad, EveryPairPunchesOrRelaysOnFreshNetworksWithLoss) {
    int calls = 1;
    if (const char* v = std::getenv("ZOR_KERNEL_ROAD_CALLS")) calls = std::max(1, std::atoi(v));
    const NatKind kinds[] = {NatKind::FullCone, NatKind::PortRestricted, NatKind::Symmetric};
    for (const NatKind x : kinds) {
        for (const NatKind y : kinds) {
            for (const unsigned loss : {0u, 20u}) {
                const std::string pair =
                    std::string(kind_name(x)) + " -> " + kind_name(y) + " at " + std::to_string(loss) + "% loss";
                int punched = 0, relayed = 0;
                for (int i = 0; i < calls; ++i) {
                    SCOPED_TRACE(pair + ", call " + std::to_string(i));
                    TearDown();
                    build({x, y, 0});
                    if (HasFatalFailure()) return;
                    classify_both();
                    if (HasFatalFailure()) return;
                    ASSERT_FALSE(a->peers()->entry(b->node_id()));
                    if (loss > 0) {
                        ASSERT_TRUE(add_loss("natA", loss));
                        ASSERT_TRUE(add_loss("natB", loss));
                    }
                    const auto [ok, entry] = call_auto();
                    const mesh::TraversalSnapshot s = a->traversal_stats();
                    EXPECT_TRUE(ok) << entry.display();
                    EXPECT_EQ(entry.action, mesh::TraversalAction::ConnectDirectAuto);
                    EXPECT_NE(entry.reason, mesh::TraversalReason::AlreadyDirect) << entry.display();
                    EXPECT_EQ(s.punches_succeeded + s.relay_fallbacks, 1u) << entry.display();
                    if (entry.result == mesh::TraversalResult::Punched) ++punched;
                    if (entry.result == mesh::TraversalResult::Relayed) ++relayed;
                }
                std::printf("[ kernel ] %-50s direct %d/%d relayed %d\n", pair.c_str(), punched, calls, relayed);
            }
        }
    }
}

}  // namespace
}  // namespace zor::netns
