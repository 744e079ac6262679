#include <gtest/gtest.h>

#include <thread>

#include "identity/org.h"
#include "mesh/org_state.h"
#include "mesh/sensing/ops.h"
#include "mesh/sensing/org_hooks.h"
#include "mesh/sensing/replay_cache.h"
#include "mesh/sensing/throttle.h"
#include "mesh/sensing_state.h"

namespace zor::mesh::sensing {
namespace sensing_state_test {

constexpr Instant kSec = 1'000'000'000ull;
constexpr Instant kMs = 1'000'000ull;
constexpr Instant T = 500 * kSec;
Duration secs(uint64_t s) { return Duration::from_secs(s); }

SensingStreamKey key(const char* name, uint8_t id = 1, uint64_t origin = 9) {
  SensingStreamKey k;
  k.name = name;
  k.interest_id.fill(id);
  k.origin = origin;
  return k;
}
const Id32 kAud{};

TEST(SensingThrottleTest, GapAndSweep) {
  struct Case {
    Duration lease;
    Duration gap;
  } cases[] = {
      {Duration::from_millis(150), Duration::from_millis(75)},
      {Duration{1, 0}, Duration::from_millis(100)},
      {Duration::from_millis(200), Duration::from_millis(100)},
      {Duration::from_nanos(3), Duration::from_nanos(1)},
  };
  for (auto c : cases) EXPECT_EQ(SensingForwardThrottle::gap_for_lease(c.lease), c.gap);

  SensingForwardThrottle th;
  InterestId id{};
  const Duration gap = Duration::from_millis(100);
  EXPECT_TRUE(th.allow(7, id, gap, T));
  EXPECT_FALSE(th.allow(7, id, gap, T + 99 * kMs));
  EXPECT_FALSE(th.allow(7, id, gap, T - kSec));  // a clock that went back: no time passed
  EXPECT_TRUE(th.allow(7, id, gap, T + 100 * kMs));
  EXPECT_TRUE(th.allow(8, id, gap, T));  // another origin is its own pair

  // Past 4,096 entries, entries older than 100 ms go on the next insertion.
  SensingForwardThrottle big;
  for (uint64_t i = 0; i < SensingForwardThrottle::kSweepAbove; ++i) big.allow(i, id, gap, T);
  EXPECT_EQ(big.size(), SensingForwardThrottle::kSweepAbove);
  big.allow(1'000'000, id, gap, T + 101 * kMs);
  EXPECT_EQ(big.size(), 1u);
}

TEST(SensingThrottleTest, ConcurrentCallersAllowOncePerGap) {
  SensingForwardThrottle th;
  InterestId id{};
  std::atomic<int> allowed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i)
        if (th.allow(1, id, Duration::from_millis(100), T)) allowed.fetch_add(1);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(allowed.load(), 1);
}

SignedSensingAttestation att(const SensingStreamKey& k, uint64_t seq) {
  SignedSensingAttestation a;
  a.body.name = k.name;
  a.body.interest_id = k.interest_id;
  a.body.origin = k.origin;
  a.body.sequence = seq;
  return a;
}

TEST(SensingReplayCacheTest, HoldForgetAndOrigins) {
  SensingReplayCache c;
  const auto a = key("a"), b = key("b");
  EXPECT_FALSE(c.hold(a, att(a, 1)));
  EXPECT_EQ(c.hold(a, att(a, 2))->body.sequence, 1u);
  EXPECT_EQ(c.held_attestation(a)->body.sequence, 2u);
  c.note_origin(9, T);
  c.note_relay(b, T);
  EXPECT_TRUE(c.insert_delivery_state(a, SensingSubscriber::peer(7), {}));
  EXPECT_FALSE(c.insert_delivery_state(a, SensingSubscriber::peer(7), {}));
  c.tracker().ensure(a, secs(1), 3, T);
  c.stream_continuity()[a] = ContinuityEntry::create(T, secs(1), 3);

  // b still names origin 9 (relay record), so the origin stays.
  c.forget_stream(a);
  EXPECT_EQ(c.held_attestation(a), nullptr);
  EXPECT_FALSE(c.has_delivery_state(a, SensingSubscriber::peer(7)));
  EXPECT_EQ(c.tracker().find(a), nullptr);
  EXPECT_TRUE(c.stream_continuity().empty());
  EXPECT_TRUE(c.has_origin(9));

  // Relay records at least a lease old expire, and the unnamed origin with them.
  EXPECT_TRUE(c.expire_relay_records(T + 30 * kSec - 1, secs(30)).empty());
  EXPECT_EQ(c.expire_relay_records(T + 30 * kSec, secs(30)).size(), 1u);
  EXPECT_FALSE(c.has_origin(9));

  // Delivery states whose subscription is gone are pruned.
  c.insert_delivery_state(a, SensingSubscriber::peer(7), {});
  c.insert_delivery_state(a, SensingSubscriber::peer(8), {});
  EXPECT_EQ(c.prune_deliveries([](const auto&, const SensingSubscriber& s) { return s.node == 8; }), 1u);
  EXPECT_EQ(c.delivery_count(), 1u);
}

TEST(SensingOpsTest, DueChangesAndEarliestStamp) {
  SensingDeliveryEngine e(8, 3);
  const auto k = key("a");
  EXPECT_EQ(next_due_change(e, k, T), DueChange{});
  ASSERT_TRUE(e.subscribe(k, SensingSubscriber::peer(7), secs(1), secs(10), kAud, T).outcome.accepted());
  ASSERT_TRUE(e.subscribe(k, SensingSubscriber::local(), secs(1), secs(20), kAud, T).outcome.accepted());
  e.delivery_mut(k, SensingSubscriber::peer(7))->next_allowed = T + 1;
  e.delivery_mut(k, SensingSubscriber::local())->next_allowed = T + 2;
  EXPECT_EQ(earliest_next_allowed(e, k, T), T + 1);
  EXPECT_EQ(earliest_next_allowed(e, k, T, true), T + 2);
  // A subscription expiring exactly at the threshold does not count.
  EXPECT_EQ(earliest_next_allowed(e, k, T + 10 * kSec), T + 2);
  EXPECT_EQ(earliest_next_allowed(e, k, T + 20 * kSec), std::nullopt);

  EXPECT_EQ(next_due_change(e, k, T), (DueChange{DueChange::Kind::Set, T + 1}));
  e.stream_mut(k)->scheduled_due = T + 1;
  EXPECT_EQ(next_due_change(e, k, T), DueChange{});
  EXPECT_EQ(next_due_change(e, k, T + 10 * kSec), (DueChange{DueChange::Kind::Set, T + 2}));
  EXPECT_EQ(next_due_change(e, k, T + 20 * kSec), (DueChange{DueChange::Kind::Cleared, 0}));

  std::unordered_map<SensingStreamKey, int, SensingStreamKeyHash> m;
  EXPECT_EQ(find_sensing_entry(m, k), nullptr);
  m[k] = 5;
  EXPECT_EQ(*find_sensing_entry(m, k), 5);
  EXPECT_EQ(find_sensing_entry(m, key("b")), nullptr);
}

TEST(SensingOpsTest, AttestedAcceptanceAndViews) {
  SensingInterest in;
  in.name = "temp";
  in.scope.kind = SensingScope::Kind::Node;
  in.scope.node = 9;
  OrgAudienceProofBytes proof{};
  SensingStats stats;
  EXPECT_EQ(accept_attested_interest(build_forward_message(in, 9, secs(1), secs(1)), stats).error(),
            kRefuseNotAttested);
  EXPECT_TRUE(accept_attested_interest(build_attested_forward_message(in, 9, secs(1), secs(1), proof), stats));
  auto other = accept_attested_interest(build_attested_forward_message(in, 10, secs(1), secs(1), proof), stats);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), kRefuseScopeMismatch);

  const auto k = key("temp", 1, 9);
  auto a = att(k, 4);
  EXPECT_TRUE(attested_delivery_view(k, a));
  EXPECT_EQ(attested_delivery_view(k, a)->digest, sensing_attestation_digest(a.body));
  auto wrong_source = a;
  wrong_source.body.interest_id[0] ^= 1;
  EXPECT_EQ(attested_delivery_view(k, wrong_source).error(), 1);
  auto wrong_name = a;
  wrong_name.body.name = "x";
  EXPECT_EQ(attested_delivery_view(k, wrong_name).error(), 0);
}

TEST(SensingOpsTest, ExpireStreamAndRegistrations) {
  SensingState st;
  const auto k = key("a");
  st.provider.engine.emplace(8, 3);
  auto& e = *st.provider.engine;
  ASSERT_TRUE(e.subscribe(k, SensingSubscriber::peer(7), secs(1), secs(10), kAud, T).outcome.accepted());
  st.cache.hold(k, att(k, 1));
  EXPECT_FALSE(expire_sensing_stream(e.table(), e, st.cache, k, T + 10 * kSec - 1));
  EXPECT_TRUE(expire_sensing_stream(e.table(), e, st.cache, k, T + 10 * kSec));
  EXPECT_EQ(e.stream(k), nullptr);
  EXPECT_EQ(st.cache.held_attestation(k), nullptr);

  ASSERT_TRUE(e.subscribe(key("r", 1, 5), SensingSubscriber::peer(7), secs(1), secs(10), kAud, T).outcome.accepted());
  st.provider.interest_registrations[{"r", k.interest_id}] = {{}, {4, 5}};
  st.provider.interest_registrations[{"q", k.interest_id}] = {{}, {4}};
  EXPECT_EQ(st.provider.drop_unsubscribed_registrations(T), 1u);
  EXPECT_EQ(st.provider.interest_registrations.size(), 1u);
  EXPECT_EQ(st.provider.drop_unsubscribed_registrations(T + 10 * kSec), 1u);
}


// The node's organisation hooks over a real OrgState: the proof is the
// sender's membership certificate in this node's organisation, current and
// not below the member's floor; the snapshot names the installed authority
// and store, so replacing either makes it stale.
constexpr uint64_t kNow = 1'800'000'000;  // unix seconds

TEST(SensingOrgHooksTest, TheProofIsTheSendersCurrentMembershipHere) {
  auto keys = [](uint8_t b) {
    std::array<uint8_t, 32> seed;
    seed.fill(b);
    return identity::EntityKeypair::from_seed(seed);
  };
  const auto org_key = keys(1), node_key = keys(2), member = keys(3), stranger = keys(4), other_org = keys(5);
  auto cert = [&](const identity::EntityKeypair& signer, const identity::EntityKeypair& who, uint32_t generation,
                  uint64_t not_after = kNow + 86'400) {
    identity::OrgCertificate c;
    c.org_id = signer.entity_id().bytes;
    c.member = who.entity_id().bytes;
    c.not_before = kNow - 100;
    c.not_after = not_after;
    c.generation = generation;
    c.signature = signer.sign(c.signing_bytes());
    return c;
  };
  const Id32 org_id = org_key.entity_id().bytes;
  auto org = std::make_shared<OrgState>();
  auto entity_of = [&](uint64_t node) -> std::optional<identity::EntityId> {
    if (node == 7) return member.entity_id();
    if (node == 8) return stranger.entity_id();
    return std::nullopt;
  };
  const SensingOrgHooks h = make_sensing_org_hooks(org, entity_of);
  auto proof_of = [](const identity::OrgCertificate& c) { return c.to_bytes(); };
  OrgAudienceCounters counters;
  // An organisation-bound interest from `sender` naming origin 3, for the
  // organisation's audience.
  auto check = [&](uint64_t sender, const OrgAudienceProofBytes& proof, uint64_t at,
                   const Id32& commitment) {
    OrgProofRequest r;
    r.sender = sender;
    r.flag = 1;
    r.node = 3;
    r.commitment = commitment;
    r.proof = proof;
    r.unix_secs = at;
    return h.check(r, counters);
  };
  const Id32 aud = org_audience_digest(org_id);

  // No authority installed: no context (code 15), no commitment, no proof of
  // its own.
  EXPECT_EQ(check(7, proof_of(cert(org_key, member, 3)), kNow, aud).kind, OrgProofCheck::Kind::NoContext);
  EXPECT_EQ(counters.count(15), 1u);
  EXPECT_FALSE(h.own_commitment());
  EXPECT_FALSE(h.own_proof(org_id, kNow));

  auto install = [&] {
    auto authority = std::make_shared<NodeAuthority>();
    authority->owner_org = org_id;
    authority->owner_cert = cert(org_key, node_key, 1);
    org->authority.store(std::move(authority));
    FloorView floors;
    floors[floor_key(org_id, member.entity_id().bytes)] = 2;
    org->revocation.store(RevocationStore::detached(std::move(floors)));
  };
  install();
  EXPECT_EQ(h.own_commitment(), org_audience_digest(org_id));

  OrgAudienceProofBytes tampered = proof_of(cert(org_key, member, 3));
  tampered[100] ^= 1;
  // Refusals carry their code (17 with its detail) and count it.
  struct Case {
    const char* what;
    uint64_t sender;
    OrgAudienceProofBytes proof;
    uint64_t at;
    Id32 commitment;
    OrgProofCheck::Kind kind;
    uint8_t code, detail;
  } cases[] = {
      {"a member at its floor", 7, proof_of(cert(org_key, member, 2)), kNow, aud, OrgProofCheck::Kind::Accepted, 0, 0},
      {"below the member's floor", 7, proof_of(cert(org_key, member, 1)), kNow, aud, OrgProofCheck::Kind::Refused, 18, 0},
      {"another organisation", 7, proof_of(cert(other_org, member, 3)), kNow, aud, OrgProofCheck::Kind::Refused, 16, 0},
      {"not the sender's", 8, proof_of(cert(org_key, member, 3)), kNow, aud, OrgProofCheck::Kind::Refused, 14, 0},
      {"an unknown sender", 9, proof_of(cert(org_key, member, 3)), kNow, aud, OrgProofCheck::Kind::Refused, 14, 0},
      {"expired", 7, proof_of(cert(org_key, member, 3, kNow + 10)), kNow + 11, aud, OrgProofCheck::Kind::Refused, 17, 8},
      {"a changed signature", 7, tampered, kNow, aud, OrgProofCheck::Kind::Refused, 17, 2},
      {"another audience", 7, proof_of(cert(org_key, member, 3)), kNow, org_audience_digest(other_org.entity_id().bytes),
       OrgProofCheck::Kind::Refused, 19, 0},
  };
  for (const auto& c : cases) {
    const uint64_t before = c.code ? counters.count(c.code) : 0;
    const OrgProofCheck r = check(c.sender, c.proof, c.at, c.commitment);
    EXPECT_EQ(r.kind, c.kind) << c.what;
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.detail, c.detail) << c.what;
    if (c.code) {
      EXPECT_EQ(counters.count(c.code), before + 1) << c.what;
    }
    if (r.kind == OrgProofCheck::Kind::Accepted) {
      EXPECT_EQ(r.org_id, org_id) << c.what;
    }
  }

  const OrgProofCheck ok = check(7, proof_of(cert(org_key, member, 2)), kNow, aud);
  ASSERT_EQ(ok.kind, OrgProofCheck::Kind::Accepted);
  EXPECT_TRUE(h.current(ok.snapshot));
  // Its own proof is its owner certificate, for its own organisation only.
  EXPECT_EQ(h.own_proof(org_id, kNow), org->authority.load()->owner_cert.to_bytes());
  EXPECT_FALSE(h.own_proof(other_org.entity_id().bytes, kNow));
  EXPECT_FALSE(h.own_proof(org_id, kNow + 86'401));  // its own certificate lapsed

  // A new store (the floors republished elsewhere) or a new authority: stale.
  org->revocation.store(RevocationStore::detached(FloorView{}));
  EXPECT_FALSE(h.current(ok.snapshot));
  install();
  EXPECT_FALSE(h.current(ok.snapshot));
  const OrgProofCheck again = check(7, proof_of(cert(org_key, member, 2)), kNow, aud);
  EXPECT_TRUE(h.current(again.snapshot));
}

}  // namespace sensing_state_test
}  // namespace zor::mesh::sensing
