// Re-planning over real UDP on 127.0.0.1: R has sessions with A, B and D.
// A registers "temp" at R, which B serves. D announces "temp" too, then B
// re-announces without it: R's lookup after that fold releases B (one
// Cancel) and binds D (one origin interest), handing A's subscription over,
// so A keeps receiving attestations, now D's. Timings are shrunk; every step
// waits on its condition with a deadline.
#include <gtest/gtest.h>

#include "capability/capability_set.h"
#include "identity/entity.h"
#include "mesh/capability/capability_index.h"
#include "mesh/announce/announce_state.h"
#include "mesh/capability_state.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/rpc_state.h"
#include "mesh/sensing/node_ops.h"
#include "mesh/sensing/wiring.h"
#include "mesh/sensing_state.h"
#include "../road_nodes.h"
#include "support/wait.h"

namespace zor::mesh {
namespace sensing_replan_road_test {

using zor::testing::wait_until;
using namespace sensing;

// B and D sample "temp": a reading of 21.
struct Reading : SensingProvider {
  std::optional<ProviderSample> sample(const SensingInterest&) override { return ProviderSample::of(21); }
};

class ReplanRoadTest : public testing::RoadTest {
 protected:
  std::shared_ptr<MeshNode> make() {
    return make_node([](MeshNodeConfig& cfg) {
      cfg.heartbeat_interval = Duration::from_millis(500);
      cfg.sensing_enabled = true;
      cfg.sensing_epoch = 1;
      cfg.sensing_window = Duration::from_millis(50);
      // A re-announcement goes out at once.
      cfg.min_reannounce_interval = Duration::from_millis(1);
    });
  }
  void announce(const std::shared_ptr<MeshNode>& n, const char* tag) {
    capability::CapabilitySet caps;
    caps.tags.insert(*capability::Tag::parse(tag));
    auto sent = run(n->announce_capabilities(std::move(caps)));
    ASSERT_TRUE(sent) << sent.error().display();
  }
  bool r_sees(const std::shared_ptr<MeshNode>& n, const char* tag) const {
    auto tags = r->capabilities()->index->node_tags(n->node_id());
    return tags && std::find(tags->begin(), tags->end(), tag) != tags->end();
  }
  static SensingInterest temp() {
    SensingInterest i;
    i.name = "temp";
    i.subject.fill(0x33);
    return i;
  }
  std::optional<ContinuityEntry> a_entry(uint64_t origin) const {
    std::lock_guard lk(a->sensing()->cache_mu);
    const auto* e = a->sensing()->cache.tracker().find({"temp", sensing_interest_id(temp()), origin});
    return e ? std::optional(*e) : std::nullopt;
  }
  void TearDown() override {
    for (auto& n : {a, r, b, d})
      if (n) run(n->shutdown());
  }

  std::shared_ptr<MeshNode> a, r, b, d;
};

TEST_F(ReplanRoadTest, ANewServingNodeTakesTheSubscriberOver) {
  a = make();
  r = make();
  b = make();
  d = make();
  ASSERT_TRUE(a && r && b && d);
  link(a, r);
  link(b, r);
  link(d, r);
  for (auto& n : {b, d}) n->sensing()->providers.put("temp", std::make_shared<Reading>());
  for (auto& n : {a, r, b, d}) ASSERT_TRUE(n->start());
  announce(b, "temp");
  announce(d, "hum");
  ASSERT_TRUE(wait_until([&] { return r_sees(b, "temp") && r_sees(d, "hum"); }));

  auto an = make_sensing_node(*a);
  ASSERT_TRUE(an);
  ASSERT_TRUE(register_sensing_interest(*an, r->node_id(), temp(), Duration::from_millis(200),
                                        Duration::from_secs(30), monotonic_nanos()));
  ASSERT_TRUE(wait_until([&] {
    auto e = a_entry(b->node_id());
    return e && e->state == ContinuityState::Steady && e->last_revision >= 2;
  }));

  // D offers "temp" as well: B stays selected.
  announce(d, "temp");
  ASSERT_TRUE(wait_until([&] { return r_sees(d, "temp"); }));
  // B stops offering it: R releases B and binds D.
  announce(b, "hum");
  ASSERT_TRUE(wait_until([&] { return r_sees(b, "hum"); }));
  ASSERT_TRUE(wait_until([&] { return SensingStats::get(b->sensing()->stats.cancels_received) >= 1; }));
  ASSERT_TRUE(wait_until([&] {
    auto e = a_entry(d->node_id());
    return e && e->state == ContinuityState::Steady && e->last_revision >= 2;
  }));
  {
    std::lock_guard lk(d->sensing()->table_mu);
    const SensingStreamKey at_d{"temp", sensing_interest_id(temp()), d->node_id()};
    EXPECT_EQ(d->sensing()->table.live_subscribers(at_d, monotonic_nanos()),
              std::vector<SensingSubscriber>{SensingSubscriber::peer(r->node_id())});
  }
  {
    std::lock_guard lk(b->sensing()->scheduler_mu);
    EXPECT_EQ(b->sensing()->scheduler->active(), 0u);
  }
  EXPECT_EQ(SensingStats::get(b->sensing()->stats.cancels_received), 1u);
  EXPECT_EQ(SensingStats::get(r->sensing()->stats.forwards_sent), 2u);  // B, then D
}

// The node's own candidate look-up: what its fold, sessions, routes and
// served services say of each node.
TEST_F(ReplanRoadTest, TheNodesCandidatesComeFromItsFoldSessionsAndServedServices) {
  r = make();
  b = make();
  ASSERT_TRUE(r && b);
  link(b, r);
  for (auto& n : {r, b}) ASSERT_TRUE(n->start());
  // B's announcement makes its entity known at R.
  announce(b, "hum");
  ASSERT_TRUE(wait_until([&] { return r_sees(b, "hum"); }));
  auto fold = [&](uint64_t origin, std::vector<std::string> tags) {
    CapabilityRecord rec{origin, 1, std::nullopt, {}};
    rec.payload.class_id = 7;  // an entry of its own beside the announcement's
    rec.payload.tags = std::move(tags);
    ASSERT_TRUE(r->capabilities()->index->apply(std::move(rec)));
  };
  const uint64_t stranger = 0x5151;  // no session, no route, no known entity
  fold(r->node_id(), {"zrpc:svc"});
  fold(b->node_id(), {"zrpc:svc"});
  fold(stranger, {"zrpc:svc"});
  auto rn = make_sensing_node(*r);
  ASSERT_TRUE(rn);
  struct Seen {
    uint64_t node;
    bool available, accepting;
  };
  auto seen = [&] {
    std::vector<Seen> out;
    for (const auto& c : rn->candidates("zrpc:svc")) out.push_back({c.node_id, c.available, c.accepting});
    std::sort(out.begin(), out.end(), [](const Seen& x, const Seen& y) { return x.node < y.node; });
    return out;
  };
  auto expect = [&](std::vector<Seen> want, const char* what) {
    std::sort(want.begin(), want.end(), [](const Seen& x, const Seen& y) { return x.node < y.node; });
    const auto got = seen();
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].node, want[i].node) << what;
      EXPECT_EQ(got[i].available, want[i].available) << what << " " << want[i].node;
      EXPECT_EQ(got[i].accepting, want[i].accepting) << what << " " << want[i].node;
    }
  };
  // Public: R itself, B (a session, its entity bound) and the stranger.
  r->rpc()->rpc_services->serve("svc", ServiceAccess::Public);
  expect({{r->node_id(), true, true}, {b->node_id(), true, true}, {stranger, false, false}}, "public");
  // Served here for the organisation only: R is no candidate of its own.
  r->rpc()->rpc_services->serve("svc", ServiceAccess::SameOrg);
  expect({{b->node_id(), true, true}, {stranger, false, false}}, "same organisation");
}

}  // namespace sensing_replan_road_test
}  // namespace zor::mesh
