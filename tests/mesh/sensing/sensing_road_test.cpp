// Sensing over real UDP on 127.0.0.1: nodes A - B - C in a line (sessions
// A-B and B-C only); C announces "temp" and is its origin. A registers
// "temp" at B, which selects C and forwards one origin interest; C's
// attestations reach A through B, verified against C's announced entity,
// and A's stream is steady; when C stops, A's stream lapses to broken. An
// interval below C's floor brings one floor notice back to A through B. A's
// session evicted at B sends exactly one cancel to C. A admitted at B to an
// organisation audience of the stream receives it through that delivery
// as well. Timings are shrunk; every step waits on its condition with a
// deadline.
#include <gtest/gtest.h>

#include "capability/capability_set.h"
#include "identity/entity.h"
#include "mesh/announce/announce.h"
#include "mesh/announce/intake_tables.h"
#include "mesh/capability/capability_index.h"
#include "mesh/capability_state.h"
#include "mesh/peer_table.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/sensing/node_ops.h"
#include "mesh/sensing/org_send.h"
#include "mesh/sensing/wiring.h"
#include "mesh/sensing_state.h"
#include "../road_nodes.h"
#include "support/wait.h"

namespace zor::mesh {
namespace sensing_sensing_road_test {

using zor::testing::wait_until;
using namespace sensing;

struct Reading : SensingProvider {
    std::optional<ProviderSample> sample(const SensingInterest&) override { return ProviderSample::of(21); }
};

class SensingRoadTest : public ::zor::mesh::testing::RoadTest {
protected:
    std::shared_ptr<MeshNode> make(Duration floor = Duration::from_millis(50)) {
        return make_node([&](MeshNodeConfig& cfg) {
            // Heartbeats every 500 ms: a live peer is heard (at most once a
            // second) well within the three intervals that fail it.
            cfg.heartbeat_interval = Duration::from_millis(500);
            cfg.session_timeout = Duration::from_millis(100);
            cfg.sensing_enabled = true;
            cfg.sensing_epoch = 1;
            cfg.sensing_window = floor;
        });
    }

    // A - B - C started; C's announcement of "temp" known at A and B.
    void line(Duration c_floor = Duration::from_millis(50)) {
        a = make();
        b = make();
        c = make(c_floor);
        ASSERT_TRUE(a && b && c);
        link(a, b);
        link(c, b);
        // C samples "temp": a reading of 21.
        c->sensing()->providers.put("temp", std::make_shared<Reading>());
        for (auto& n : {a, b, c}) ASSERT_TRUE(n->start());
        capability::CapabilitySet caps;
        caps.tags.insert(*capability::Tag::parse("temp"));
        auto sent = run(c->announce_capabilities(std::move(caps)));
        ASSERT_TRUE(sent) << sent.error().display();
        ASSERT_TRUE(wait_until([&] {
            auto tags = b->capabilities()->index->node_tags(c->node_id());
            return tags && std::find(tags->begin(), tags->end(), "temp") != tags->end() &&
                   a->capabilities()->relayed_announcements->get(c->node_id()).has_value();
        }));
    }

    static SensingInterest temp() {
        SensingInterest i;
        i.name = "temp";
        i.subject.fill(0x33);
        return i;
    }
    SensingStreamKey key() const { return {"temp", sensing_interest_id(temp()), c->node_id()}; }

    void register_at_b(Duration interval) {
        auto n = make_sensing_node(*a);
        ASSERT_TRUE(n);
        ASSERT_TRUE(register_sensing_interest(*n, b->node_id(), temp(), interval, Duration::from_secs(30),
                                              monotonic_nanos()));
    }

    std::optional<ContinuityEntry> a_entry() const {
        std::lock_guard lk(a->sensing()->cache_mu);
        const auto* e = a->sensing()->cache.tracker().find(key());
        return e ? std::optional(*e) : std::nullopt;
    }

    void TearDown() override {
        for (auto& n : {a, b, c})
            if (n) run(n->shutdown());
    }

    std::shared_ptr<MeshNode> a, b, c;
};

TEST_F(SensingRoadTest, TheTargetCountsAreNodeSettings) {
    a = make_node([](MeshNodeConfig& cfg) {
        cfg.sensing_enabled = true;
        cfg.sensing_default_targets = 2;
        cfg.sensing_standby_targets = 0;
        cfg.sensing_max_targets = 3;
        cfg.sensing_max_all_targets = 5;
    });
    ASSERT_TRUE(a);
    auto n = make_sensing_node(*a);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->targets.default_targets, 2u);
    EXPECT_EQ(n->targets.standby_targets, 0u);
    EXPECT_EQ(n->targets.max_targets, 3u);
    EXPECT_EQ(n->targets.max_all_targets, 5u);
    // Unset, they are one primary, one standby, at most 8, "all" up to 64.
    const MeshNodeConfig defaults = loopback_config();
    EXPECT_EQ(defaults.sensing_default_targets, 1u);
    EXPECT_EQ(defaults.sensing_standby_targets, 1u);
    EXPECT_EQ(defaults.sensing_max_targets, 8u);
    EXPECT_EQ(defaults.sensing_max_all_targets, 64u);
}

TEST_F(SensingRoadTest, AttestationsCrossTheRelayAndLapseWhenTheOriginStops) {
    line();
    register_at_b(Duration::from_millis(200));
    // Steady with at least three fresh samples seen.
    ASSERT_TRUE(wait_until([&] {
        auto e = a_entry();
        return e && e->state == ContinuityState::Steady && e->last_revision >= 3;
    }));
    // B selected C and forwarded one origin interest.
    EXPECT_EQ(SensingStats::get(b->sensing()->stats.forwards_sent), 1u);
    {
        std::lock_guard lk(c->sensing()->table_mu);
        EXPECT_EQ(c->sensing()->table.live_subscribers(key(), monotonic_nanos()),
                  std::vector<SensingSubscriber>{SensingSubscriber::peer(b->node_id())});
    }
    EXPECT_EQ(SensingStats::get(a->sensing()->stats.messages_rejected), 0u);
    EXPECT_GE(SensingStats::get(c->sensing()->stats.attestations_signed), 3u);
    // What A holds is C's reading, as C's provider sampled it.
    {
        std::lock_guard lk(a->sensing()->cache_mu);
        const auto* held = a->sensing()->cache.held_attestation(key());
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held->body.event, (SensingEvent{1, 21}));
        EXPECT_EQ(held->body.status, 1);
    }

    // B admits A to an organisation audience of the stream: C's next
    // attestations also reach A through that delivery, intact.
    {
        auto nb = make_sensing_node(*b);
        ASSERT_TRUE(nb);
        Id32 org{};
        org.fill(0x0A);
        ASSERT_TRUE(add_org_audience_member(*nb, key(), a->node_id(), org, Duration::from_millis(200),
                                            Duration::from_secs(30), monotonic_nanos()));
    }
    ASSERT_TRUE(wait_until([&] { return SensingStats::get(b->sensing()->stats.org_deliveries_sent) >= 2; }));
    EXPECT_EQ(SensingStats::get(a->sensing()->stats.messages_rejected), 0u);

    run(c->shutdown());
    ASSERT_TRUE(wait_until([&] {
        auto e = a_entry();
        return e && e->state == ContinuityState::Broken;
    }));
}

TEST_F(SensingRoadTest, AnIntervalBelowTheFloorBringsOneNotice) {
    line(Duration::from_secs(1));
    register_at_b(Duration::from_millis(250));
    ASSERT_TRUE(wait_until([&] { return SensingStats::get(a->sensing()->stats.floor_notices_received) >= 1; }));
    std::lock_guard lk(a->sensing()->notices_mu);
    ASSERT_EQ(a->sensing()->floor_notices.size(), 1u);
    const SensingAttestation& n = a->sensing()->floor_notices.begin()->second.body;
    EXPECT_EQ(n.period, Duration::from_secs(1));
    EXPECT_EQ(n.event, (SensingEvent{5, 0}));
    EXPECT_EQ(n.status, 2);
    EXPECT_EQ(n.origin, c->node_id());
    EXPECT_EQ(SensingStats::get(a->sensing()->stats.floor_notices_received), 1u);
}

TEST_F(SensingRoadTest, AnEvictedSubscriberIsCancelledAtTheOriginOnce) {
    line();
    register_at_b(Duration::from_secs(10));
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lk(c->sensing()->scheduler_mu);
        return c->sensing()->scheduler->active() == 1;
    }));
    run(a->shutdown());
    // B finds A failed, then evicts it once its session has been idle for
    // 30 x session_timeout (B's own sends count as activity, hence A's long
    // interval: B delivers to A at most every 10 s).
    ASSERT_TRUE(wait_until([&] { return !b->peers()->entry(a->node_id()).has_value(); }));
    ASSERT_TRUE(wait_until([&] { return SensingStats::get(c->sensing()->stats.cancels_received) >= 1; }));
    {
        std::lock_guard lk(c->sensing()->scheduler_mu);
        EXPECT_EQ(c->sensing()->scheduler->active(), 0u);
    }
    // A few more maintenance cycles at B send nothing more.
    const uint64_t cycles_from = monotonic_nanos();
    ASSERT_TRUE(wait_until([&] { return monotonic_nanos() - cycles_from > 300'000'000; }));
    EXPECT_EQ(SensingStats::get(c->sensing()->stats.cancels_received), 1u);
}

}  // namespace sensing_sensing_road_test
}  // namespace zor::mesh
