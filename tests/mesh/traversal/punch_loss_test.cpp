// Punching under loss on the simulated network. Every cell of the matrix is
// a requester class × target class × loss rate; each call in a cell runs on
// a fresh network of its own: A (requester) and B (target) each behind a
// box of their class (or public), C public, the coordinator and the relay.
// A and B hold sessions with C only. The loss is switched on just before
// A's one connect_direct_auto call, so everything the call needs (the
// rendezvous request, both introductions, "PH" probes, PunchAcks, the
// handshakes, the relay fallback) crosses the lossy network.
//
// What each call must show: exactly one journal entry on A, no failure
// (C, the relay, is always reachable), a path that is where the entry says
// (direct or punched: A's session to B at B's outside address; relayed or
// routed: through C), and an entry that did a handshake (never "already
// direct": A held no session to B before). Pairs that allow a direct path
// end direct in at least 97 % of the calls at every loss rate; a pair with
// a symmetric side relays.
//
// The calls of a cell run side by side on a few threads (each call's nodes
// wait on their own timers; the network delivers at once), and each loss
// rate is a test of its own so the three can run in parallel. Every cell
// makes 40 calls (ZOR_PUNCH_MATRIX_CALLS sets another count), so a 97 %
// floor still lets one call in a direct-capable cell relay.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "capability/capability_set.h"
#include "identity/entity.h"
#include "mesh/connect/direct_connect.h"
#include "mesh/connect/traversal_arms.h"
#include "mesh/connect/traversal_journal.h"
#include "mesh/nat_state.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/road_nodes.h"
#include "mesh/peer_table.h"
#include "support/simnet.h"
#include "support/wait.h"

namespace zor::mesh {
namespace traversal_punch_loss_test {

using zor::testing::NatKind;
using zor::testing::SimNet;
using zor::testing::wait_until;

constexpr zor::testing::Ipv4 kHostA{10, 0, 1, 2}, kHostB{10, 0, 2, 2};
constexpr zor::testing::Ipv4 kWanX{198, 51, 100, 1}, kWanY{198, 51, 100, 2};
constexpr zor::testing::Ipv4 kHostC{203, 0, 113, 10};

// A side's place: public, or behind a box of one kind.
enum class Place : uint8_t { Open, FullCone, Restricted, PortRestricted, Symmetric };

const char* place_name(Place p) {
    switch (p) {
        case Place::Open: return "open";
        case Place::FullCone: return "full-cone";
        case Place::Restricted: return "restricted";
        case Place::PortRestricted: return "port-restricted";
        case Place::Symmetric: return "symmetric";
    }
    return "?";
}

std::optional<NatKind> box_of(Place p) {
    switch (p) {
        case Place::Open: return std::nullopt;
        case Place::FullCone: return NatKind::FullCone;
        case Place::Restricted: return NatKind::Restricted;
        case Place::PortRestricted: return NatKind::PortRestricted;
        case Place::Symmetric: return NatKind::Symmetric;
    }
    return std::nullopt;
}

// The class a classification sweep finds behind each place.
NatClass class_of(Place p) {
    if (p == Place::Open) return NatClass::Open;
    return p == Place::Symmetric ? NatClass::Symmetric : NatClass::Cone;
}

struct CallResult {
    bool set_up = false;
    std::string setup_error;
    bool ok = false;
    std::vector<TraversalEntry> journal;
    bool path_matches = false;  // the session is where the entry says
    std::string path_text;
};

class PunchLossTest : public testing::RoadTest {
protected:
    std::shared_ptr<MeshNode> make(SimNet& net, SocketAddr addr) {
        return make_node([&](MeshNodeConfig& cfg) {
            cfg.transport = net.transport(addr);
            cfg.heartbeat_interval = Duration::from_millis(200);
            cfg.min_reannounce_interval = Duration::from_millis(1);
            cfg.auto_direct_upgrade = false;
            cfg.traversal.punch_timeout = Duration::from_secs(2);
            cfg.traversal.punch_lead_time = Duration::from_millis(20);
            cfg.traversal.repeat_interval = Duration::from_millis(100);
            cfg.handshake_timeout = Duration::from_secs(1);
            cfg.handshake_retries = 3;
        });
    }

    // One call on a fresh network. `seed` picks the network's loss pattern.
    CallResult one_call(Place x, Place y, uint32_t loss_per_mille, uint64_t seed) {
        CallResult out;
        SimNet net(seed);
        std::optional<SimNet::NatId> box_x, box_y;
        if (auto k = box_of(x)) {
            box_x = net.add_nat(*k, kWanX);
            net.place_behind(kHostA, *box_x);
        }
        if (auto k = box_of(y)) {
            box_y = net.add_nat(*k, kWanY);
            net.place_behind(kHostB, *box_y);
        }
        auto a = make(net, SocketAddr::v4(kHostA, 5000));
        auto b = make(net, SocketAddr::v4(kHostB, 6000));
        auto c = make(net, SocketAddr::v4(kHostC, 7000));
        auto stop_all = [&] {
            for (auto* n : {&a, &b, &c}) {
                if (*n) run((*n)->shutdown());
            }
        };
        auto fail_setup = [&](std::string why) {
            out.setup_error = std::move(why);
            stop_all();
            return out;
        };
        if (!a || !b || !c) return fail_setup("create");
        if (try_link(a, c) || try_link(b, c)) return fail_setup("link");
        for (auto* n : {&a, &b, &c}) {
            if (!(*n)->start()) return fail_setup("start");
        }
        // Each side classified as a sweep finds it: its class and the
        // outside address C sees.
        const uint64_t now = monotonic_nanos();
        auto outside = [&](const std::shared_ptr<MeshNode>& n, std::optional<SimNet::NatId> box) {
            if (!box) return std::optional<SocketAddr>(n->local_addr());
            return net.mapping(*box, n->local_addr(), c->local_addr());
        };
        const auto out_a = outside(a, box_x), out_b = outside(b, box_y);
        if (!out_a || !out_b) return fail_setup("mapping");
        if (!a->nat()->apply_reclassification(class_of(x), *out_a, 2, now) ||
            !b->nat()->apply_reclassification(class_of(y), *out_b, 2, now) ||
            !c->nat()->apply_reclassification(NatClass::Open, c->local_addr(), 2, now)) {
            return fail_setup("classify");
        }
        for (auto* n : {&b, &a, &c}) {
            if (!run((*n)->announce_capabilities(capability::CapabilitySet{}))) return fail_setup("announce");
        }
        if (!wait_until([&] {
                return a->peer_nat_type(b->node_id()) == class_of(y) && a->peer_reflex_addr(b->node_id()) == *out_b &&
                       c->peer_reflex_addr(b->node_id()) == *out_b && c->peer_reflex_addr(a->node_id()) == *out_a &&
                       b->peer_reflex_addr(a->node_id()) == *out_a;
            })) {
            return fail_setup("announcements");
        }
        if (a->peers()->entry(b->node_id())) return fail_setup("a session to b before the call");
        out.set_up = true;

        net.set_loss(loss_per_mille);
        auto r = run(a->connect_direct_auto(b->node_id(), b->core()->static_keys.public_key));
        out.ok = r.has_value();
        out.journal = a->nat()->journal->entries();
        if (out.journal.size() == 1) {
            const auto e = a->peers()->entry(b->node_id());
            const SocketAddr* at = e ? e->addr.udp_addr() : nullptr;
            out.path_text = at ? at->to_string() : "none";
            switch (out.journal[0].result) {
                case TraversalResult::Direct:
                case TraversalResult::Punched:
                    out.path_matches = at && *at == *out_b;
                    break;
                case TraversalResult::Relayed:
                case TraversalResult::Routed: out.path_matches = at && *at == c->local_addr(); break;
                default: out.path_matches = false; break;
            }
        }
        stop_all();
        return out;
    }
};

int calls_per_cell() {
    if (const char* v = std::getenv("ZOR_PUNCH_MATRIX_CALLS")) {
        const int n = std::atoi(v);
        if (n > 0) return n;
    }
    return 40;
}

class PunchLossMatrix : public PunchLossTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(PunchLossMatrix, EveryPairEndsDirectOrRelayedAsItMust) {
    const Place places[] = {Place::Open, Place::FullCone, Place::Restricted, Place::PortRestricted,
                            Place::Symmetric};
    const uint32_t losses[] = {GetParam()};
    const int per_cell = calls_per_cell();
    constexpr int kThreads = 16;

    struct Cell {
        Place x, y;
        uint32_t loss;
    };
    std::vector<Cell> cells;
    for (const Place x : places) {
        for (const Place y : places) {
            for (const uint32_t loss : losses) cells.push_back({x, y, loss});
        }
    }
    struct Tally {
        int calls = 0, direct = 0, relayed = 0, failed = 0, setup_failed = 0;
        std::vector<std::string> faults;
    };
    std::vector<Tally> tallies(cells.size());
    std::mutex lock;
    std::atomic<size_t> next{0};
    const size_t total = cells.size() * static_cast<size_t>(per_cell);
    auto worker = [&] {
        for (size_t job = next.fetch_add(1); job < total; job = next.fetch_add(1)) {
            const size_t at = job / static_cast<size_t>(per_cell);
            const Cell& cell = cells[at];
            const CallResult r = one_call(cell.x, cell.y, cell.loss, 1000 + cell.loss * 100000 + job);
            std::lock_guard g(lock);
            Tally& t = tallies[at];
            if (!r.set_up) {
                ++t.setup_failed;
                t.faults.push_back("setup: " + r.setup_error);
                continue;
            }
            ++t.calls;
            if (r.journal.size() != 1) {
                t.faults.push_back("journal entries: " + std::to_string(r.journal.size()));
                ++t.failed;
                continue;
            }
            const TraversalEntry& e = r.journal[0];
            if (!r.ok || e.result == TraversalResult::Failed) {
                ++t.failed;
                t.faults.push_back("failed: " + e.display());
                continue;
            }
            if (e.reason == TraversalReason::AlreadyDirect) t.faults.push_back("no handshake: " + e.display());
            if (!r.path_matches) t.faults.push_back("path " + r.path_text + " vs " + e.display());
            if (e.result == TraversalResult::Direct || e.result == TraversalResult::Punched) {
                ++t.direct;
            } else {
                ++t.relayed;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker);
    for (auto& t : threads) t.join();

    for (size_t i = 0; i < cells.size(); ++i) {
        const Cell& cell = cells[i];
        const Tally& t = tallies[i];
        const std::string name = std::string(place_name(cell.x)) + " -> " + place_name(cell.y) + " at " +
                                 std::to_string(cell.loss / 10) + "% loss";
        SCOPED_TRACE(name);
        EXPECT_EQ(t.setup_failed, 0);
        EXPECT_EQ(t.calls, per_cell);
        EXPECT_EQ(t.failed, 0);
        for (const auto& f : t.faults) ADD_FAILURE() << f;
        const bool symmetric_side = cell.x == Place::Symmetric || cell.y == Place::Symmetric;
        if (symmetric_side) {
            EXPECT_EQ(t.relayed, t.calls);
        } else {
            // At least 97 % direct.
            EXPECT_GE(t.direct * 100, t.calls * 97) << t.direct << " of " << t.calls << " direct";
        }
        std::printf("[ matrix ] %-40s direct %d/%d relayed %d failed %d\n", name.c_str(), t.direct, t.calls,
                    t.relayed, t.failed);
    }
}

// Loss in tenths of a percent: 0 %, 10 % and 20 %.
INSTANTIATE_TEST_SUITE_P(Loss, PunchLossMatrix, ::testing::Values(0u, 100u, 200u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return "Percent" + std::to_string(info.param / 10);
                         });

}  // namespace traversal_punch_loss_test
}  // namespace zor::mesh
