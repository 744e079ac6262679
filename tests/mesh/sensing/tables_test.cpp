#include <gtest/gtest.h>

#include <algorithm>

#include "mesh/sensing/candidates.h"
#include "mesh/sensing/continuity.h"
#include "mesh/sensing/engine.h"
#include "mesh/sensing/table.h"
#include "mesh/sensing/targets.h"

namespace zor::mesh::sensing {
namespace sensing_tables_test {

constexpr Instant kSec = 1'000'000'000ull;
constexpr Instant T = 1000 * kSec;  // an arbitrary start instant
Duration secs(uint64_t s) { return Duration::from_secs(s); }
Duration millis(uint64_t ms) { return Duration::from_millis(ms); }

SensingStreamKey key(const char* name, uint8_t id = 1, uint64_t origin = 9) {
  SensingStreamKey k;
  k.name = name;
  k.interest_id.fill(id);
  k.origin = origin;
  return k;
}
const Id32 kAud{};
const auto peer7 = SensingSubscriber::peer(7);

TEST(SensingTableTest, SubscribeRenewAndLimits) {
  SensingTable t(2);
  auto r = t.subscribe(key("a"), peer7, secs(2), secs(30), kAud, T);
  ASSERT_TRUE(r.accepted());
  EXPECT_EQ(r.change, IntervalChange::changed(secs(2)));
  EXPECT_EQ(t.subscriber_count(peer7), 1u);
  EXPECT_EQ(t.find_subscription(key("a"), peer7)->expires_at, T + 30 * kSec);

  // Renewals: same interval is Unchanged, a longer one moves the effective interval.
  EXPECT_EQ(t.subscribe(key("a"), peer7, secs(2), secs(30), kAud, T).change, IntervalChange::unchanged());
  EXPECT_EQ(t.subscribe(key("a"), peer7, secs(3), secs(30), kAud, T).change, IntervalChange::changed(secs(3)));
  EXPECT_EQ(t.subscriber_count(peer7), 1u);

  // The per-subscriber limit refuses a third stream but not renewals.
  ASSERT_TRUE(t.subscribe(key("b"), peer7, secs(1), secs(30), kAud, T).accepted());
  EXPECT_EQ(t.subscribe(key("c"), peer7, secs(1), secs(30), kAud, T).kind,
            SubscribeOutcome::Kind::SubscriberLimitReached);
  EXPECT_EQ(t.find(key("c")), nullptr);
  EXPECT_TRUE(t.subscribe(key("b"), peer7, secs(1), secs(30), kAud, T).accepted());
  EXPECT_EQ(t.subscriber_count(peer7), 2u);

  // A floor of 5 s: 4.999 s refused (table unchanged), exactly 5 s accepted.
  (void)t.set_min_interval(key("a"), secs(5), T);  // evicts peer 7 (3 s) and the stream
  ASSERT_TRUE(t.subscribe(key("f"), SensingSubscriber::local(), secs(6), secs(30), kAud, T).accepted());
  (void)t.set_min_interval(key("f"), secs(5), T);
  auto below = t.subscribe(key("f"), peer7, millis(4999), secs(30), kAud, T);
  EXPECT_EQ(below.kind, SubscribeOutcome::Kind::BelowMinInterval);
  EXPECT_EQ(below.min_interval, secs(5));
  EXPECT_TRUE(t.subscribe(key("f"), peer7, secs(5), secs(30), kAud, T).accepted());
}

TEST(SensingTableTest, ExpiryIsStrictAndClearsOnce) {
  SensingTable t(8);
  ASSERT_TRUE(t.subscribe(key("a"), peer7, secs(1), secs(10), kAud, T).accepted());
  const Instant exp = T + 10 * kSec;
  EXPECT_EQ(t.live_subscribers(key("a"), exp - 1).size(), 1u);
  EXPECT_TRUE(t.live_subscribers(key("a"), exp).empty());
  EXPECT_EQ(t.refresh_effective_interval(key("a"), exp), IntervalChange::cleared());
  EXPECT_EQ(t.refresh_effective_interval(key("a"), exp), IntervalChange::unchanged());

  // The sweep drops what expired at or before now, releases counts, removes empty streams.
  SensingTable s(8);
  ASSERT_TRUE(s.subscribe(key("a"), peer7, secs(1), secs(10), kAud, T).accepted());
  ASSERT_TRUE(s.subscribe(key("b"), peer7, secs(1), secs(20), kAud, T).accepted());
  auto changes = s.expire(exp);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].first, key("a"));
  EXPECT_EQ(changes[0].second, IntervalChange::cleared());
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(s.subscriber_count(peer7), 1u);
  EXPECT_TRUE(SensingTable(1).expire(T).empty());
}

TEST(SensingTableTest, RemovePeerAndRemoveEverywhere) {
  SensingTable t(8);
  ASSERT_TRUE(t.subscribe(key("a"), peer7, secs(3), secs(30), kAud, T).accepted());
  ASSERT_TRUE(t.subscribe(key("b"), peer7, secs(3), secs(30), kAud, T).accepted());
  ASSERT_TRUE(t.subscribe(key("c"), peer7, secs(3), secs(30), kAud, T).accepted());
  ASSERT_TRUE(t.subscribe(key("c"), SensingSubscriber::local(), secs(1), secs(30), kAud, T).accepted());
  auto changes = t.remove_peer(7, T);
  std::sort(changes.begin(), changes.end(), [](auto& x, auto& y) { return x.first.name < y.first.name; });
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].first.name, "a");
  EXPECT_EQ(changes[1].first.name, "b");
  EXPECT_EQ(changes[0].second, IntervalChange::cleared());
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.subscriber_count(peer7), 0u);

  // Removal by interest: a matching node id under another interest id stays;
  // with an origin given only that origin's stream is touched.
  SensingTable u(8);
  ASSERT_TRUE(u.subscribe(key("x", 1, 9), peer7, secs(1), secs(30), kAud, T).accepted());
  ASSERT_TRUE(u.subscribe(key("x", 1, 10), peer7, secs(1), secs(30), kAud, T).accepted());
  ASSERT_TRUE(u.subscribe(key("x", 2, 9), peer7, secs(1), secs(30), kAud, T).accepted());
  auto one = u.remove_subscriber_everywhere(key("x", 1).interest_id, 10, peer7, T);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].first.origin, 10u);
  EXPECT_EQ(u.size(), 2u);
  auto all = u.remove_subscriber_everywhere(key("x", 1).interest_id, std::nullopt, peer7, T);
  EXPECT_EQ(all.size(), 1u);
  EXPECT_NE(u.find(key("x", 2, 9)), nullptr);
  EXPECT_EQ(u.subscriber_count(peer7), 1u);
}

TEST(SensingTableTest, FloorEvictionKeepsEqualAndDoesNotStore) {
  SensingTable t(8);
  ASSERT_TRUE(t.subscribe(key("a"), peer7, secs(2), secs(30), kAud, T).accepted());
  ASSERT_TRUE(t.subscribe(key("a"), SensingSubscriber::peer(8), secs(5), secs(30), kAud, T).accepted());
  auto r = t.set_min_interval(key("a"), secs(5), T);
  ASSERT_EQ(r.removed.size(), 1u);
  EXPECT_EQ(r.removed[0], peer7);
  EXPECT_EQ(r.change, IntervalChange::changed(secs(5)));
  EXPECT_EQ(t.find(key("a"))->effective_interval, secs(2));  // not stored here
  EXPECT_EQ(t.subscriber_count(peer7), 0u);
  EXPECT_EQ(t.clear_min_intervals(9), 1u);
  EXPECT_FALSE(t.find(key("a"))->min_interval);

  // A lease near the largest duration saturates the expiry instead of overflowing.
  ASSERT_TRUE(t.subscribe(key("z"), peer7, secs(1), Duration::max(), kAud, T).accepted());
  EXPECT_EQ(t.find_subscription(key("z"), peer7)->expires_at, kInstantMax);
}

ContinuitySample sample(uint64_t revision, uint8_t status = 0, bool resync = false, Duration period = secs(1),
                        uint64_t epoch = 0) {
  ContinuitySample s;
  s.period = period;
  s.revision = revision;
  s.status = status;
  s.resync = resync;
  s.epoch = epoch;
  return s;
}

TEST(SensingContinuityTest, DeadlinesAndStates) {
  auto e = ContinuityEntry::create(T, secs(2), 3);
  EXPECT_EQ(e.deadline, T + 6 * kSec);
  EXPECT_EQ(e.view(), 2);
  EXPECT_EQ(e.observe(T, sample(1, 1)), 0);  // first sample: stored, deadline kept
  EXPECT_EQ(e.deadline, T + 6 * kSec);
  EXPECT_EQ(e.view(), 1);
  EXPECT_EQ(e.observe(T + 4 * kSec, sample(1, 1)), 0);
  EXPECT_EQ(e.deadline, T + 6 * kSec);
  EXPECT_EQ(e.observe(T + 4 * kSec, sample(2, 1)), 0);
  EXPECT_EQ(e.deadline, T + 10 * kSec);
  EXPECT_EQ(e.last_transition, kTransitionAdvance);

  struct Resync {
    uint64_t period;
    Instant deadline;
  } cases[] = {{5, T + 15 * kSec}, {1, T + 6 * kSec}};
  for (auto c : cases) {
    auto r = ContinuityEntry::create(T, secs(2), 3);
    EXPECT_EQ(r.observe(T, sample(1, 7, true, secs(c.period), 4)), 1);
    EXPECT_EQ(r.state, ContinuityState::Synced);
    EXPECT_EQ(r.deadline, c.deadline);
    EXPECT_EQ(r.view(), 7);
    // Another epoch while synced breaks the stream; the deadline stays.
    EXPECT_EQ(r.observe(T + kSec, sample(2, 7, false, secs(1), 5)), 2);
    EXPECT_EQ(r.state, ContinuityState::Broken);
    EXPECT_EQ(r.deadline, c.deadline);
    EXPECT_EQ(r.view(), 2);
    EXPECT_EQ(r.last_transition, kTransitionEpoch);
    // A fresh revision recovers.
    EXPECT_EQ(r.observe(T + 2 * kSec, sample(3, 1, false, secs(1), 5)), 0);
    EXPECT_EQ(r.state, ContinuityState::Steady);
  }
}

TEST(SensingContinuityTest, IntervalChangesMoveTheDeadline) {
  auto e = ContinuityEntry::create(T, secs(2), 3);
  e.set_interval(secs(3));
  EXPECT_EQ(e.deadline, T + 9 * kSec);
  e.set_interval(secs(2));
  EXPECT_EQ(e.deadline, T + 6 * kSec);
  auto early = ContinuityEntry::create(0, secs(3), 3);
  early.deadline = 2 * kSec;  // smaller than the 3 s difference: stays
  early.set_interval(secs(2));
  EXPECT_EQ(early.deadline, 2 * kSec);
  // A broken entry stores the interval without moving the deadline.
  auto b = ContinuityEntry::create(T, secs(2), 3);
  b.state = ContinuityState::Broken;
  b.set_interval(secs(10));
  EXPECT_EQ(b.deadline, T + 6 * kSec);
  EXPECT_EQ(b.interval, secs(10));
  // Huge periods and intervals saturate instead of overflowing.
  auto h = ContinuityEntry::create(T, Duration::max(), 3);
  EXPECT_EQ(h.deadline, kInstantMax);
  h.observe(T, sample(1, 1, true, Duration::max()));
  EXPECT_EQ(h.deadline, kInstantMax);
  // Lapse marking: at the deadline exactly.
  auto l = ContinuityEntry::create(T, secs(1), 3);
  EXPECT_FALSE(l.mark_lapsed(T + 3 * kSec - 1));
  EXPECT_TRUE(l.mark_lapsed(T + 3 * kSec));
  EXPECT_EQ(l.state, ContinuityState::Broken);
  EXPECT_FALSE(l.mark_lapsed(T + 4 * kSec));
}

TEST(SensingContinuityTest, TouchReportsObservableChanges) {
  ContinuityTracker tr;
  SensingAttestation a;
  a.period = secs(1);
  a.revision = 1;
  a.status = 1;
  EXPECT_TRUE(tr.touch(key("a"), a, false, secs(1), 3, T));   // view 2 -> 1, revision 0 -> 1
  EXPECT_FALSE(tr.touch(key("a"), a, false, secs(1), 3, T));  // same revision, window, status
  a.status = 3;
  EXPECT_TRUE(tr.touch(key("a"), a, false, secs(1), 3, T));   // view 1 -> 2
  a.window = secs(4);
  EXPECT_TRUE(tr.touch(key("a"), a, false, secs(1), 3, T));   // window appears
  EXPECT_EQ(tr.find(key("a"))->miss_count, 3u);
  tr.touch(key("a"), a, false, secs(1), 9, T);  // an existing entry keeps its miss count
  EXPECT_EQ(tr.find(key("a"))->miss_count, 3u);
}

SensingSample ssample(uint64_t epoch, uint64_t seq, uint8_t status = 0, uint8_t subject = 0) {
  SensingSample s;
  s.name = "a";
  s.interest_id.fill(1);
  s.origin = 9;
  s.epoch = epoch;
  s.sequence = seq;
  s.revision = seq;
  s.period = secs(1);
  s.status = status;
  s.subject.fill(subject);
  return s;
}

TEST(SensingEngineTest, PacingStatusChangesAndReplay) {
  SensingDeliveryEngine e(8, 3);
  EXPECT_TRUE(e.publish(T, ssample(1, 1), false).empty());
  EXPECT_EQ(e.freshness_size(), 0u);  // no trace without a stream

  auto sub = e.subscribe(key("a"), peer7, secs(10), secs(60), kAud, T);
  ASSERT_TRUE(sub.outcome.accepted());
  EXPECT_FALSE(sub.immediate);
  auto d1 = e.publish(T, ssample(1, 1), false);
  ASSERT_EQ(d1.size(), 1u);
  EXPECT_EQ(d1[0].to, peer7);
  EXPECT_TRUE(e.publish(T + 3 * kSec, ssample(1, 2), false).empty());
  EXPECT_TRUE(e.delivery(key("a"), peer7)->pending);
  auto d3 = e.publish(T + 4 * kSec, ssample(1, 3, 1), false);
  ASSERT_EQ(d3.size(), 1u);
  EXPECT_EQ(e.delivery(key("a"), peer7)->next_allowed, T + 14 * kSec);
  EXPECT_FALSE(e.delivery(key("a"), peer7)->pending);

  // A newcomer gets the last sample at once; its renewal does not.
  auto late = e.subscribe(key("a"), SensingSubscriber::peer(8), secs(5), secs(60), kAud, T + 5 * kSec);
  ASSERT_TRUE(late.immediate);
  EXPECT_EQ(late.immediate->sample.sequence, 3u);
  EXPECT_FALSE(late.immediate->resync);
  EXPECT_EQ(e.delivery(key("a"), SensingSubscriber::peer(8))->next_allowed, T + 10 * kSec);
  EXPECT_FALSE(e.subscribe(key("a"), SensingSubscriber::peer(8), secs(5), secs(60), kAud, T + 6 * kSec).immediate);

  // A resync publish marks the deliveries.
  auto rs = e.publish(T + 20 * kSec, ssample(2, 1), true);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_TRUE(rs[0].resync);

  // Purge drops delivery states whose subscription expired; forget drops the rest.
  e.purge_delivery_states(T + 61 * kSec);
  EXPECT_EQ(e.delivery(key("a"), peer7), nullptr);
  EXPECT_NE(e.delivery(key("a"), SensingSubscriber::peer(8)), nullptr);
  e.forget_stream(key("a"));
  EXPECT_EQ(e.stream(key("a")), nullptr);
  EXPECT_EQ(e.delivery_count(), 0u);
}

TEST(SensingEngineTest, FreshnessGuard) {
  SensingDeliveryEngine e(8, 3);
  InterestId id;
  id.fill(1);
  Id32 j1, j2;
  j1.fill(1);
  j2.fill(2);
  using V = FreshnessVerdict;
  struct Step {
    uint64_t epoch, seq;
    const Id32* subject;
    V want;
  } steps[] = {
      {5, 5, &j1, V::Accepted}, {5, 5, &j1, V::NotNewer}, {5, 4, &j1, V::NotNewer},  {4, 9, &j1, V::OlderEpoch},
      {5, 6, &j1, V::Accepted}, {5, 6, &j2, V::Conflict}, {5, 7, &j1, V::Blocked},   {6, 1, &j1, V::Accepted},
      {6, 2, &j2, V::Accepted},
  };
  for (const auto& s : steps) EXPECT_EQ(e.check_freshness(9, id, s.epoch, s.seq, *s.subject), s.want) << s.epoch << "/" << s.seq;

  // Bounded: 8,193 distinct keys leave 6,144; a conflicting entry survives the trim.
  SensingDeliveryEngine g(8, 3);
  InterestId c;
  c.fill(0xCC);
  g.check_freshness(1, c, 1, 1, j1);
  g.check_freshness(1, c, 1, 1, j2);  // conflict, oldest touch
  for (uint64_t i = 0; i < SensingDeliveryEngine::kFreshnessCap; ++i) g.check_freshness(100 + i, id, 1, 1, j1);
  EXPECT_EQ(g.freshness_size(), SensingDeliveryEngine::kFreshnessTrimTo);
  EXPECT_EQ(g.check_freshness(1, c, 1, 2, j1), V::Blocked);
}

std::vector<SensingCandidate> ranked(std::vector<uint64_t> keys) {
  std::vector<SensingCandidate> out;
  for (size_t i = 0; i < keys.size(); ++i) {
    SensingCandidate c;
    c.node_id = 100 + i;
    c.rank_key = secs(keys[i]);
    c.available = c.accepting = true;
    out.push_back(c);
  }
  return out;
}

TEST(SensingTargetsTest, SelectionTable) {
  using CK = SensingCardinality::Kind;
  SensingScope any;
  SensingTargetConfig cfg{2, 1, 4, 5};
  const auto five = ranked({30, 10, 20, 10, 40});
  struct Case {
    SensingCardinality card;
    std::vector<SensingCandidate> cands;
    SensingTargetConfig cfg;
    std::optional<SensingTargetPlan> plan;
    std::optional<SensingTargetError> err;
  };
  std::vector<Case> cases = {
      {{CK::Default, 0}, five, cfg, SensingTargetPlan{{101, 103}, {102}}, {}},
      {{CK::Target, 1}, five, cfg, SensingTargetPlan{{101, 103}, {102}}, {}},
      {{CK::Target, 9}, five, cfg, SensingTargetPlan{{101, 103, 102, 100}, {104}}, {}},
      {{CK::StrictTarget, 5}, five, cfg, {}, SensingTargetError{SensingTargetError::Kind::TargetAboveMaximum, 5, 4}},
      {{CK::StrictTarget, 4}, ranked({1, 2}), cfg, SensingTargetPlan{{100, 101}, {}}, {}},
      {{CK::All, 0}, ranked({1, 1, 1, 1, 1, 1}), cfg, {},
       SensingTargetError{SensingTargetError::Kind::TooManyCandidates, 6, 5}},
      {{CK::All, 0}, five, cfg, SensingTargetPlan{{101, 103, 102, 100, 104}, {}}, {}},
      {{CK::Default, 0}, five, SensingTargetConfig{0, 1, 4, 5}, SensingTargetPlan{{}, {101}}, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto r = select_sensing_targets(any, cases[i].card, cases[i].cands, kAud, cases[i].cfg);
    if (cases[i].plan) {
      ASSERT_TRUE(r) << i;
      EXPECT_EQ(*r, *cases[i].plan) << i;
    } else {
      ASSERT_FALSE(r) << i;
      EXPECT_EQ(r.error(), *cases[i].err) << i;
    }
  }

  SensingScope node;
  node.kind = SensingScope::Kind::Node;
  node.node = 7;
  EXPECT_EQ(*select_sensing_targets(node, {CK::All, 0}, {}, kAud, cfg), (SensingTargetPlan{{7}, {}}));

  // Not accepting is never chosen; Labels needs every pair under this audience.
  auto c = ranked({1, 2, 3});
  c[0].accepting = false;
  Id32 aud;
  aud.fill(4);
  c[1].labels = {{"zone", "a", aud}};
  c[2].labels = {{"zone", "a", Id32{}}};
  SensingScope labels;
  labels.kind = SensingScope::Kind::Pairs;
  labels.pairs = {{"zone", "a"}};
  EXPECT_EQ(*select_sensing_targets(labels, {CK::All, 0}, c, aud, cfg), (SensingTargetPlan{{101}, {}}));
  labels.pairs.clear();
  EXPECT_EQ(*select_sensing_targets(labels, {CK::All, 0}, c, aud, cfg), (SensingTargetPlan{{101, 102}, {}}));
}

// ---- candidates read off the fold ----

Id32 ent(uint8_t b) {
  Id32 e;
  e.fill(b);
  return e;
}

// Node 1 is this node (entity 0x01); nodes 2..6 are others. Entity, path
// and latency per node are table rows; 6 has no known entity.
SensingCandidateSources sources(std::optional<Id32> fleet_root = std::nullopt) {
  SensingCandidateSources s;
  s.local_node_id = 1;
  s.local_entity = ent(0x01);
  s.fleet_root = fleet_root;
  s.entity_of = [](uint64_t n) -> std::optional<Id32> {
    if (n >= 2 && n <= 5) return ent(static_cast<uint8_t>(n));
    return std::nullopt;
  };
  s.has_path = [](uint64_t n) { return n != 4; };  // 4: no session, no route
  s.latency = [](uint64_t n) { return n == 5 ? millis(10) : millis(50); };
  s.serves_non_public = [](std::string_view svc) { return svc == "svc" || svc.empty(); };
  return s;
}

struct ExpectedCandidate {
  uint64_t node;
  uint64_t seq;
  bool root_match, available, accepting;
  std::vector<std::string> labels;  // "key|value"
};

void expect_candidates(const std::vector<SensingCandidate>& got, const std::vector<ExpectedCandidate>& want,
                       const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    const SensingCandidate& c = got[i];
    EXPECT_EQ(c.node_id, want[i].node) << what << " #" << i;
    EXPECT_EQ(c.seq, want[i].seq) << what << " #" << i;
    EXPECT_EQ(c.root_match, want[i].root_match) << what << " #" << i;
    EXPECT_EQ(c.available, want[i].available) << what << " #" << i;
    EXPECT_EQ(c.accepting, want[i].accepting) << what << " #" << i;
    std::vector<std::string> labels;
    for (const auto& l : c.labels) {
      labels.push_back(l.key + "|" + l.value);
      EXPECT_EQ(l.issuer, c.node_id == 1 ? ent(0x01) : ent(static_cast<uint8_t>(c.node_id))) << what;
    }
    EXPECT_EQ(labels, want[i].labels) << what << " #" << i;
  }
}

TEST(SensingCandidatesTest, BuiltFromTheFoldEntries) {
  // Entries in no particular order; several per node.
  const std::vector<SensingFoldEntry> fold = {
      {3, 9, {"zone=b=c", "hum"}},          // 3: another entry, not offering
      {3, 7, {"temp", "zone=a"}},           // 3: its only entry offering "temp"
      {2, 6, {"temp", "rack"}},             // 2: the newest offering entry
      {2, 4, {"temp", "rack"}},             // 2: an older one, after it
      {6, 1, {"temp", "k=v"}},              // 6: entity unknown
      {4, 2, {"temp"}},                     // 4: unreachable
      {1, 5, {"temp", "zrpc:svc"}},         // this node
      {5, 3, {"hum"}},                      // 5 does not offer "temp"
  };
  expect_candidates(sensing_candidates("temp", fold, sources()),
                    {
                        {1, 5, true, true, true, {"temp|", "zrpc:svc|"}},
                        {2, 6, false, true, true, {"rack|", "temp|"}},
                        {3, 7, false, true, true, {"hum|", "temp|", "zone|a", "zone|b=c"}},
                        {4, 2, false, true, false, {"temp|"}},
                        {6, 1, false, false, true, {}},
                    },
                    "no fleet root");
  // With an explicit fleet root only the node whose entity it is may serve.
  expect_candidates(sensing_candidates("temp", fold, sources(ent(0x03))),
                    {
                        {1, 5, false, false, true, {"temp|", "zrpc:svc|"}},
                        {2, 6, false, false, true, {"rack|", "temp|"}},
                        {3, 7, true, true, true, {"hum|", "temp|", "zone|a", "zone|b=c"}},
                        {4, 2, false, false, false, {"temp|"}},
                        {6, 1, false, false, true, {}},
                    },
                    "fleet root of node 3");
  // Nothing offers the name: no candidates (the re-plan still runs).
  EXPECT_TRUE(sensing_candidates("wind", fold, sources()).empty());
}

TEST(SensingCandidatesTest, ThisNodesNonPublicZrpcServicesAreNotDisclosed) {
  const std::vector<SensingFoldEntry> fold = {
      {1, 1, {"zrpc:svc", "zrpc:open", "zrpc:"}},
      {2, 1, {"zrpc:svc", "zrpc:open", "zrpc:"}},
  };
  auto nodes = [&](const char* name) {
    std::vector<uint64_t> out;
    for (const auto& c : sensing_candidates(name, fold, sources())) out.push_back(c.node_id);
    return out;
  };
  EXPECT_EQ(nodes("zrpc:svc"), (std::vector<uint64_t>{2}));      // served here, not public
  EXPECT_EQ(nodes("zrpc:open"), (std::vector<uint64_t>{1, 2}));  // public
  EXPECT_EQ(nodes("zrpc:"), (std::vector<uint64_t>{2}));         // the empty service name
}

TEST(SensingCandidatesTest, SelectionKeepsIdentifiedReachableNodesNearestFirst) {
  // Latencies: 5 is nearest (10 ms), the rest 50 ms; equal ones in node order.
  const std::vector<SensingFoldEntry> fold = {
      {6, 1, {"temp"}}, {5, 1, {"temp"}}, {4, 1, {"temp"}}, {3, 1, {"temp"}}, {2, 1, {"temp"}},
  };
  SensingScope any;
  const auto cands = sensing_candidates("temp", fold, sources());
  // 4 (unreachable) and 6 (unidentified) are never chosen: 5, then 2, 3.
  auto all = select_sensing_targets(any, {SensingCardinality::Kind::All, 0}, cands, kAud, {1, 1, 8, 64});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->primary, (std::vector<uint64_t>{5, 2, 3}));
  auto one = select_sensing_targets(any, {SensingCardinality::Kind::Default, 0}, cands, kAud, {1, 1, 8, 64});
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (SensingTargetPlan{{5}, {2}}));
  // Labels are issued under the candidate's entity: a scope of labels
  // admits the node whose entity is the audience.
  SensingScope labels;
  labels.kind = SensingScope::Kind::Pairs;
  labels.pairs = {{"temp", ""}};
  auto by_label = select_sensing_targets(labels, {SensingCardinality::Kind::All, 0}, cands, ent(3), {1, 1, 8, 64});
  ASSERT_TRUE(by_label);
  EXPECT_EQ(by_label->primary, (std::vector<uint64_t>{3}));
}

}  // namespace sensing_tables_test
}  // namespace zor::mesh::sensing
