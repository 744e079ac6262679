// The organisation-audience delivery table on injected instants: which
// members receive an attestation, when, and what peer loss and upkeep do.
#include <gtest/gtest.h>

#include "mesh/sensing/org_delivery.h"

namespace zor::mesh::sensing {
namespace sensing_org_delivery_test {

constexpr Instant kSec = 1'000'000'000ull;
constexpr Instant kMs = 1'000'000ull;
constexpr Instant T0 = 1000 * kSec;
constexpr uint64_t kOrigin = 77;

SensingStreamKey stream() { return {"temp", InterestId{1}, kOrigin}; }

SensingAttestation at(uint64_t sequence, uint8_t status) {
  SensingAttestation a;
  a.name = "temp";
  a.interest_id = InterestId{1};
  a.origin = kOrigin;
  a.sequence = sequence;
  a.status = status;
  a.period = Duration::from_secs(1);
  return a;
}

Id32 digest(uint8_t b) {
  Id32 d{};
  d.fill(b);
  return d;
}

std::vector<uint64_t> nodes_of(const std::vector<OrgDelivery>& v) {
  std::vector<uint64_t> out;
  for (const auto& d : v) out.push_back(d.node);
  return out;
}

TEST(OrgAudienceDeliveryTest, MembersArePacedByTheirIntervalButAStatusChangeGoesAtOnce) {
  OrgAudienceDelivery t;
  ASSERT_EQ(t.add(stream(), 5, digest(9), Duration::from_secs(1), Duration::from_secs(30), T0),
            OrgAudienceDelivery::AddOutcome::Added);
  struct Step {
    Instant now;
    uint8_t status;
    uint8_t digest;
    size_t expected;
  };
  // next_allowed moves to now + 1 s on every delivery.
  const Step steps[] = {
      {T0, 1, 1, 1},                   // first attestation: goes
      {T0 + 1, 1, 1, 0},               // the same attestation again: never twice
      {T0 + 500 * kMs, 1, 2, 0},       // newer, same status, inside the interval: held back
      {T0 + 600 * kMs, 2, 3, 1},       // status changed: at once (next allowed T0 + 1.6 s)
      {T0 + 1600 * kMs - 1, 2, 4, 0},  // one nanosecond early
      {T0 + 1600 * kMs, 2, 5, 1},      // exactly due
  };
  for (const auto& s : steps) {
    const auto out = t.deliver(s.now, at(s.digest, s.status), digest(s.digest), true);
    EXPECT_EQ(out.size(), s.expected) << "digest " << int(s.digest);
    for (const auto& d : out) {
      EXPECT_EQ(d.key, stream());
      EXPECT_EQ(d.digest, digest(s.digest));
      EXPECT_TRUE(d.live);
    }
  }
  const auto replay = t.deliver(T0 + 10 * kSec, at(6, 2), digest(6), false);
  ASSERT_EQ(replay.size(), 1u);
  EXPECT_FALSE(replay[0].live);
}

TEST(OrgAudienceDeliveryTest, TheOriginTheSenderAndOtherStreamsReceiveNothing) {
  OrgAudienceDelivery t;
  for (uint64_t node : {kOrigin, uint64_t{5}, uint64_t{6}}) {
    ASSERT_EQ(t.add(stream(), node, digest(9), Duration::from_secs(1), Duration::from_secs(30), T0),
              OrgAudienceDelivery::AddOutcome::Added);
  }
  EXPECT_EQ(nodes_of(t.deliver(T0, at(1, 1), digest(1), true, 6)), (std::vector<uint64_t>{5}));
  SensingAttestation other = at(2, 1);
  other.name = "humidity";
  EXPECT_TRUE(t.deliver(T0 + 5 * kSec, other, digest(2), true).empty());
}

TEST(OrgAudienceDeliveryTest, ALostMemberReceivesNothingUntilAddedAgainAndUpkeepDropsLostAndExpired) {
  OrgAudienceDelivery t;
  const SensingStreamKey other{"temp", InterestId{2}, kOrigin};
  ASSERT_EQ(t.add(stream(), 5, digest(9), Duration::from_secs(1), Duration::from_secs(30), T0),
            OrgAudienceDelivery::AddOutcome::Added);
  ASSERT_EQ(t.add(other, 5, digest(9), Duration::from_secs(1), Duration::from_secs(30), T0),
            OrgAudienceDelivery::AddOutcome::Added);
  ASSERT_EQ(t.add(stream(), 6, digest(9), Duration::from_secs(1), Duration::from_secs(2), T0),
            OrgAudienceDelivery::AddOutcome::Added);
  EXPECT_EQ(t.peer_lost(5), 2u);
  EXPECT_EQ(t.peer_lost(5), 0u);  // already lost
  const OrgAudienceMember* m = t.find(stream(), 5);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->status, kOrgMemberLost);
  EXPECT_EQ(m->reason, 0);
  EXPECT_EQ(nodes_of(t.deliver(T0, at(1, 1), digest(1), true)), (std::vector<uint64_t>{6}));
  EXPECT_TRUE(t.has_live_members(stream(), T0));
  EXPECT_FALSE(t.has_live_members(other, T0));

  // Added again: live again.
  ASSERT_EQ(t.add(other, 5, digest(9), Duration::from_secs(1), Duration::from_secs(30), T0),
            OrgAudienceDelivery::AddOutcome::Refreshed);
  EXPECT_TRUE(t.has_live_members(other, T0));

  // Member 6's lease ends at T0 + 2 s: not delivered to at that instant.
  EXPECT_TRUE(t.deliver(T0 + 2 * kSec, at(2, 2), digest(2), true).empty());
  // Upkeep drops 5 on `stream()` (lost) and 6 (expired); 5 on `other` stays.
  EXPECT_EQ(t.prune(T0 + 2 * kSec), 2u);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.find(stream(), 5), nullptr);
  EXPECT_EQ(t.find(stream(), 6), nullptr);
  EXPECT_NE(t.find(other, 5), nullptr);
  EXPECT_FALSE(t.remove(stream(), 5));
  EXPECT_TRUE(t.remove(other, 5));
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(t.peer_lost(5), 0u);  // the node index went with the last entry
}

TEST(OrgAudienceDeliveryTest, PeerFedAdmissionIsBoundedAndSaturates) {
  OrgAudienceDelivery t;
  EXPECT_EQ(t.add(stream(), 1, digest(9), Duration::zero(), Duration::from_secs(30), T0),
            OrgAudienceDelivery::AddOutcome::Refused);
  EXPECT_EQ(t.add(stream(), 1, digest(9), Duration::from_secs(1), Duration::zero(), T0),
            OrgAudienceDelivery::AddOutcome::Refused);
  for (uint64_t node = 1; node <= OrgAudienceDelivery::kMaxMembers; ++node) {
    ASSERT_EQ(t.add(stream(), node, digest(9), Duration::from_secs(1), Duration::from_secs(30), T0),
              OrgAudienceDelivery::AddOutcome::Added);
  }
  EXPECT_EQ(t.add(stream(), 999'999, digest(9), Duration::from_secs(1), Duration::from_secs(30), T0),
            OrgAudienceDelivery::AddOutcome::Full);
  // A member already in keeps being refreshed; the largest durations push
  // its instants to the end of time instead of wrapping.
  const Duration huge = Duration::from_nanos(UINT64_MAX);
  EXPECT_EQ(t.add(stream(), 1, digest(9), huge, huge, kInstantMax - 5),
            OrgAudienceDelivery::AddOutcome::Refreshed);
  EXPECT_EQ(t.find(stream(), 1)->expires_at, kInstantMax);
  t.prune(kInstantMax - 5);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.deliver(kInstantMax - 5, at(1, 1), digest(1), true).size(), 1u);
  EXPECT_EQ(t.find(stream(), 1)->next_allowed, kInstantMax);
}

}  // namespace sensing_org_delivery_test
}  // namespace zor::mesh::sensing
