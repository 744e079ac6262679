// The NAT traversal vocabulary without a node: the 19-byte address and the
// rendezvous and probe byte forms (golden bytes), the class texts and
// tags, the pair matrix, classification, the upgrade initiator rule and
// back-off (against an independent computation of the jitter), the
// upgrade schedule, the window counter, punch slots and nonces, and the
// NAT state's class/address/override rules.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "mesh/connect/nat_class.h"
#include "mesh/connect/traversal_arms.h"
#include "mesh/connect/traversal_wire.h"
#include "mesh/connect/upgrade_schedule.h"
#include "mesh/nat_state.h"

namespace zor::mesh {
namespace traversal_traversal_units_test {

SocketAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) { return SocketAddr::v4({a, b, c, d}, port); }

TEST(TraversalWire, AddressFormGoldenBytes) {
    const Addr19 e = encode_addr19(v4(192, 0, 2, 1, 443));
    const Addr19 want = {4, 192, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xBB};
    EXPECT_EQ(e, want);

    // IPv4 ignores bytes 5-16 on reading; port 0x1F90 is 8080.
    Addr19 noisy = {4, 10, 0, 1, 2, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0x1F, 0x90};
    EXPECT_EQ(decode_addr19(std::span<const uint8_t>(noisy)), v4(10, 0, 1, 2, 8080));

    // IPv6 carries neither flow information nor scope id.
    std::array<uint8_t, 16> ip{};
    ip[0] = 0x20;
    ip[1] = 0x01;
    ip[15] = 7;
    SocketAddr six = SocketAddr::v6(ip, 9000, 5);
    six.flowinfo = 77;
    const Addr19 e6 = encode_addr19(six);
    EXPECT_EQ(e6[0], 6);
    EXPECT_EQ(decode_addr19(std::span<const uint8_t>(e6)), SocketAddr::v6(ip, 9000));

    Addr19 bad = e;
    bad[0] = 5;
    EXPECT_FALSE(decode_addr19(std::span<const uint8_t>(bad)));
    EXPECT_FALSE(decode_addr19(std::span<const uint8_t>(e.data(), 18)));
    std::vector<uint8_t> twenty(e.begin(), e.end());
    twenty.push_back(0);
    EXPECT_FALSE(decode_addr19(std::span<const uint8_t>(twenty)));
}

TEST(TraversalWire, RendezvousGoldenBytesAndRoundTrip) {
    const PunchRequest req{0x0102030405060708, 0xA0B0C0D0, v4(203, 0, 113, 7, 0x9C40)};
    const std::vector<uint8_t> want_req = {1,    1,    2,    3,    4, 5, 6, 7, 8, 0xA0, 0xB0, 0xC0, 0xD0, 4, 203, 0,
                                           113,  7,    0,    0,    0, 0, 0, 0, 0, 0,    0,    0,    0,    0, 0x9C, 0x40};
    EXPECT_EQ(encode_rendezvous(req), want_req);

    const PunchAck ack{7, 9, 0};
    const std::vector<uint8_t> want_ack = {3, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0};
    EXPECT_EQ(encode_rendezvous(ack), want_ack);

    const RendezvousMessage all[] = {
        req,
        PunchIntroduce{42, v4(198, 51, 100, 2, 41000), 1'700'000'000'123},
        ack,
        PunchReject{42, 17, PunchRejectReason::TargetReflexUnknown},
    };
    const size_t lens[] = {32, 36, 21, 14};
    for (size_t i = 0; i < std::size(all); ++i) {
        const auto bytes = encode_rendezvous(all[i]);
        EXPECT_EQ(bytes.size(), lens[i]);
        EXPECT_EQ(decode_rendezvous(bytes), all[i]);
        // One byte more or less, or an unknown type, is ignored.
        auto longer = bytes;
        longer.push_back(0);
        EXPECT_FALSE(decode_rendezvous(longer));
        EXPECT_FALSE(decode_rendezvous(std::span<const uint8_t>(bytes.data(), bytes.size() - 1)));
    }
    auto bad_family = encode_rendezvous(req);
    bad_family[13] = 5;
    EXPECT_FALSE(decode_rendezvous(bad_family));
    auto bad_type = encode_rendezvous(ack);
    bad_type[0] = 5;
    EXPECT_FALSE(decode_rendezvous(bad_type));

    // A refusal reason outside 1-4 reads as unspecified.
    auto rej = encode_rendezvous(PunchReject{1, 2, PunchRejectReason::RateLimited});
    rej[13] = 9;
    const auto decoded = decode_rendezvous(rej);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::get<PunchReject>(*decoded).reason, PunchRejectReason::Unspecified);
    EXPECT_EQ(reject_reason_text(PunchRejectReason::Unspecified), "unspecified");
    EXPECT_EQ(reject_reason_text(PunchRejectReason::TargetReflexUnknown), "unknown-target-reflex");
}

TEST(TraversalWire, PunchProbeDatagram) {
    const auto d = encode_punch_probe(0x1122334455667788);
    const std::array<uint8_t, 14> want = {'P', 'H', 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0};
    EXPECT_EQ(d, want);
    const auto p = decode_punch_probe(d);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->probe_id, 0x1122334455667788u);
    EXPECT_FALSE(decode_punch_probe(std::span<const uint8_t>(d.data(), 13)));
}

TEST(NatClasses, TextsTagsAndStoredBytes) {
    EXPECT_EQ(nat_class_text(NatClass::Symmetric), "symmetric");
    EXPECT_EQ(nat_class_tag(NatClass::Cone), "nat:cone");
    EXPECT_EQ(nat_class_of(4), NatClass::Unknown);
    EXPECT_EQ(nat_class_of(7), NatClass::Unknown);
    EXPECT_EQ(nat_class_from_tag("nat:open"), NatClass::Open);
    EXPECT_FALSE(nat_class_from_tag("nat:Open"));
    EXPECT_FALSE(nat_class_from_tag("nat:open "));
    EXPECT_FALSE(nat_class_from_tag("nat:"));
}

TEST(NatClasses, PairMatrixIsTheTableAndSymmetric) {
    using enum NatClass;
    using A = PairAction;
    const A want[4][4] = {{A::Direct, A::Direct, A::Punch, A::Relay},
                          {A::Direct, A::Direct, A::Direct, A::Punch},
                          {A::Punch, A::Direct, A::Punch, A::Punch},
                          {A::Relay, A::Punch, A::Punch, A::Relay}};
    for (uint8_t l = 0; l < 4; ++l) {
        for (uint8_t p = 0; p < 4; ++p) {
            EXPECT_EQ(pair_action(nat_class_of(l), nat_class_of(p)), want[l][p]) << int(l) << "," << int(p);
            EXPECT_EQ(pair_action(nat_class_of(l), nat_class_of(p)), pair_action(nat_class_of(p), nat_class_of(l)));
        }
    }
    // A stored byte of 7 is Unknown: Unknown x Symmetric relays.
    EXPECT_EQ(pair_action(static_cast<NatClass>(7), Symmetric), A::Relay);
}

TEST(NatClasses, ClassificationOfObservations) {
    struct Case {
        SocketAddr bound;
        std::vector<SocketAddr> seen;
        NatClass want;
    };
    const Case cases[] = {
        {v4(0, 0, 0, 0, 9000), {v4(203, 0, 113, 7, 9000), v4(203, 0, 113, 7, 41000)}, NatClass::Open},
        {v4(10, 0, 0, 5, 9000), {v4(203, 0, 113, 7, 41000), v4(198, 51, 100, 2, 41000)}, NatClass::Cone},
        {v4(10, 0, 0, 5, 9000), {v4(203, 0, 113, 7, 41000), v4(203, 0, 113, 7, 41002)}, NatClass::Symmetric},
        // A specific bound IP needs the same IP, not only the same port.
        {v4(10, 0, 0, 5, 9000), {v4(203, 0, 113, 7, 9000), v4(198, 51, 100, 2, 9000)}, NatClass::Cone},
        {v4(10, 0, 0, 5, 9000), {v4(10, 0, 0, 5, 9000), v4(10, 0, 0, 5, 9000)}, NatClass::Open},
        {v4(10, 0, 0, 5, 9000), {v4(203, 0, 113, 7, 41000)}, NatClass::Unknown},
        {v4(10, 0, 0, 5, 9000), {}, NatClass::Unknown},
    };
    for (const auto& c : cases) {
        std::vector<NatObservation> obs;
        uint64_t peer = 1;
        for (const auto& s : c.seen) obs.push_back({peer++, s});
        EXPECT_EQ(classify_observations(c.bound, obs), c.want) << c.bound.to_string();
    }
}

TEST(NatClasses, UpgradeInitiatorRule) {
    using enum NatClass;
    struct Case {
        uint64_t local, peer;
        bool local_public, peer_public;
        NatClass lc, pc;
        bool want;
    };
    const Case cases[] = {
        {1, 2, false, false, Cone, Cone, true},
        {2, 1, false, false, Cone, Cone, false},
        {1, 2, true, true, Open, Symmetric, true},
        {2, 1, true, true, Open, Symmetric, false},
        // Smaller id, lopsided towards us: only a blocked pair.
        {1, 2, true, false, Open, Symmetric, true},
        {1, 2, true, false, Open, Open, false},
        {1, 2, true, false, Symmetric, Open, true},
        // Larger id, lopsided towards the peer: only an unblocked pair.
        {2, 1, false, true, Cone, Open, true},
        {2, 1, false, true, Symmetric, Open, false},
        {2, 1, false, true, Cone, Cone, false},
        // A stored byte of 7 is Unknown: Unknown x Cone is blocked.
        {1, 2, true, false, static_cast<NatClass>(7), Cone, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(should_initiate_upgrade(c.local, c.peer, c.local_public, c.peer_public, c.lc, c.pc), c.want)
            << c.local << " " << c.peer << " " << c.local_public << c.peer_public;
    }
    // Both sides with the same view: exactly one initiates.
    for (uint8_t l = 0; l < 4; ++l) {
        for (uint8_t p = 0; p < 4; ++p) {
            for (int pub = 0; pub < 4; ++pub) {
                const bool a_pub = pub & 1, b_pub = pub & 2;
                const bool a = should_initiate_upgrade(5, 9, a_pub, b_pub, nat_class_of(l), nat_class_of(p));
                const bool b = should_initiate_upgrade(9, 5, b_pub, a_pub, nat_class_of(p), nat_class_of(l));
                EXPECT_NE(a, b) << int(l) << int(p) << pub;
            }
        }
    }
}

TEST(NatClasses, UpgradeDelaysMatchAnIndependentJitter) {
    // Values computed separately from the SplitMix64 steps for peer 2,
    // local 1.
    EXPECT_EQ(upgrade_skip_ns(NatClass::Cone, NatClass::Cone, 2, 1), 24'242'533'297u);
    EXPECT_EQ(upgrade_skip_ns(NatClass::Symmetric, NatClass::Symmetric, 2, 1), 242'425'332'964u);
    EXPECT_FALSE(upgrade_skip_ns(NatClass::Open, NatClass::Cone, 2, 1));
    EXPECT_EQ(upgrade_failure_backoff_ns(1, 2, 1), 3'827'784'598u);
    EXPECT_EQ(upgrade_failure_backoff_ns(2, 2, 1), 6'214'296'222u);
    EXPECT_EQ(upgrade_failure_backoff_ns(5, 2, 1), 52'122'871'399u);
    EXPECT_EQ(upgrade_failure_backoff_ns(6, 2, 1), 59'268'406'868u);
    // Every back-off lies in (3/4 base, base].
    for (uint32_t f = 1; f < 40; ++f) {
        const uint64_t base = (uint64_t{1} << (std::min<uint32_t>(f, 5) + 1)) * 1'000'000'000;
        const uint64_t d = upgrade_failure_backoff_ns(f, 0xDEADBEEF, 0x1234);
        EXPECT_LE(d, base);
        EXPECT_GT(d, base - base / 4);
    }
}

TEST(NatClasses, TraversalErrorTextsAndSnapshot) {
    EXPECT_EQ((TraversalError{TraversalErrorKind::Transport, "connection error: unknown peer"}.display()),
              "transport: connection error: unknown peer");
    EXPECT_EQ((TraversalError{TraversalErrorKind::RendezvousRejected, "rate-limited"}.display()),
              "rendezvous-rejected: rate-limited");
    EXPECT_EQ(TraversalError{TraversalErrorKind::ReflexTimeout}.display(), "reflex-timeout");
    TraversalStats s;
    s.punches_attempted = 3;
    EXPECT_EQ(snapshot(s).punches_failed, 3u);
    s.punches_attempted = 10;
    s.punches_succeeded = 10;
    EXPECT_EQ(snapshot(s).punches_failed, 0u);
    s.punches_succeeded = 12;  // read one by one, never negative
    EXPECT_EQ(snapshot(s).punches_failed, 0u);
}

TEST(UpgradeScheduleTest, RecordLifecycle) {
    UpgradeSchedule sched(4);
    const uint64_t t0 = 1'000'000'000;
    EXPECT_TRUE(sched.due(7, t0));
    ASSERT_TRUE(sched.try_claim(7, t0));
    EXPECT_FALSE(sched.try_claim(7, t0));  // in flight
    EXPECT_EQ(sched.record_failure(7, t0, 1), 1u);
    sched.clear_in_flight(7);
    const auto r = sched.get(7);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->next_attempt_ns, t0 + upgrade_failure_backoff_ns(1, 7, 1));
    EXPECT_FALSE(sched.try_claim(7, t0 + 1));
    EXPECT_TRUE(sched.try_claim(7, r->next_attempt_ns));

    // Clearing for a peer without a record creates none; marking one
    // direct creates a due, direct record.
    sched.clear_in_flight(99);
    EXPECT_FALSE(sched.get(99));
    sched.mark_direct(98, t0);
    EXPECT_EQ(sched.get(98), (UpgradeRecord{t0, 0, true, false}));
    EXPECT_FALSE(sched.due(98, t0 + 100));

    // A class change: everything due at once, no failures, not direct;
    // the running attempt keeps in_flight.
    sched.reset_all(t0 + 5);
    EXPECT_EQ(sched.get(98), (UpgradeRecord{t0 + 5, 0, false, false}));
    EXPECT_EQ(sched.get(7), (UpgradeRecord{t0 + 5, 0, false, true}));
}

TEST(UpgradeScheduleTest, ClaimIsExclusiveAcrossThreads) {
    auto sched = std::make_shared<UpgradeSchedule>(4);
    std::atomic<int> won{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) {
        ts.emplace_back([&] {
            if (sched->try_claim(3, 10)) won.fetch_add(1);
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(won.load(), 1);
    { UpgradeClaim claim(sched, 3); }
    EXPECT_TRUE(sched->try_claim(3, 10));
}

TEST(WindowCounterTest, FixedWindow) {
    WindowCounter w(4);
    const uint64_t win = 1000;
    EXPECT_TRUE(w.allows(1, win, 2, 0));
    EXPECT_TRUE(w.allows(1, win, 2, 10));
    EXPECT_FALSE(w.allows(1, win, 2, 999));
    EXPECT_TRUE(w.allows(2, win, 2, 999));  // per key
    EXPECT_TRUE(w.allows(1, win, 2, 1000));  // a new window, counted
    EXPECT_TRUE(w.allows(1, win, 2, 1001));
    EXPECT_FALSE(w.allows(1, win, 2, 1002));
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(w.allows(3, win, 0, 5));  // 0: unlimited
}

TEST(PunchSlots, BoundedAndGivenBack) {
    auto counter = std::make_shared<std::atomic<uint64_t>>(0);
    {
        auto a = take_punch_slot(counter, 2);
        auto b = take_punch_slot(counter, 2);
        ASSERT_TRUE(a && b);
        EXPECT_FALSE(take_punch_slot(counter, 2));
        EXPECT_EQ(counter->load(), 2u);
        a->release();
        EXPECT_TRUE(take_punch_slot(counter, 2));  // taken and given back at once
    }
    EXPECT_EQ(counter->load(), 0u);
    auto unlimited = take_punch_slot(counter, 0);
    ASSERT_TRUE(unlimited);
    EXPECT_FALSE(unlimited->holds());
    EXPECT_EQ(counter->load(), 0u);
}

TEST(PunchNonces, NeverZeroAndWrap) {
    std::atomic<uint32_t> c{0};
    EXPECT_EQ(next_punch_nonce(c), 1u);
    EXPECT_EQ(next_punch_nonce(c), 2u);
    c = UINT32_MAX;
    EXPECT_EQ(next_punch_nonce(c), UINT32_MAX);
    EXPECT_EQ(next_punch_nonce(c), 1u);
}

TEST(NatStateTest, ReclassificationOverrideAndUpgradeReset) {
    NatState nat(4);
    const SocketAddr a = v4(203, 0, 113, 7, 41000);
    EXPECT_EQ(nat.current_class(), NatClass::Unknown);

    // One observation, or no address: nothing changes.
    EXPECT_FALSE(nat.apply_reclassification(NatClass::Cone, a, 1, 0));
    EXPECT_FALSE(nat.apply_reclassification(NatClass::Cone, std::nullopt, 3, 0));
    EXPECT_EQ(nat.current_class(), NatClass::Unknown);
    EXPECT_FALSE(nat.reflex_addr());

    nat.upgrades->mark_direct(5, 0);
    EXPECT_TRUE(nat.apply_reclassification(NatClass::Cone, a, 2, 100));
    EXPECT_EQ(nat.current_class(), NatClass::Cone);
    EXPECT_EQ(nat.reflex_addr(), a);
    EXPECT_EQ(nat.upgrades->get(5), (UpgradeRecord{100, 0, false, false}));

    // The same class again leaves the records alone.
    nat.upgrades->mark_direct(5, 0);
    EXPECT_TRUE(nat.apply_reclassification(NatClass::Cone, a, 2, 200));
    EXPECT_TRUE(nat.upgrades->get(5)->direct);

    // An override pins address and class; sweeps change nothing under it.
    const SocketAddr pinned = v4(198, 51, 100, 9, 9000);
    nat.set_override(pinned, 300);
    EXPECT_EQ(nat.current_class(), NatClass::Open);
    EXPECT_EQ(nat.reflex_addr(), pinned);
    EXPECT_FALSE(nat.apply_reclassification(NatClass::Symmetric, a, 3, 400));
    EXPECT_EQ(nat.reflex_addr(), pinned);
    EXPECT_TRUE(nat.clear_override(500));
    EXPECT_EQ(nat.current_class(), NatClass::Unknown);
    EXPECT_FALSE(nat.reflex_addr());
    EXPECT_FALSE(nat.clear_override(600));  // none installed: nothing changes

    // The fallback slot answers only while the main one is empty.
    nat.fallback_reflex.store(std::make_shared<const SocketAddr>(a));
    EXPECT_EQ(nat.reflex_addr(), a);
}

TEST(NatStateTest, PunchProbeCompletesOnlyTheExpectedId) {
    NatState nat(4);
    const SocketAddr from = v4(10, 0, 2, 2, 5000);
    auto [tx, rx] = rt::oneshot::channel<PunchProbe>();
    nat.pending_punches.insert(from, PendingPunch{42, 1, std::move(tx), {}});
    const auto wrong = encode_punch_probe(41);
    EXPECT_FALSE(complete_punch_probe(nat, from, wrong));
    EXPECT_TRUE(nat.pending_punches.contains(from));
    const auto right = encode_punch_probe(42);
    EXPECT_FALSE(complete_punch_probe(nat, v4(10, 0, 2, 3, 5000), right));  // another address
    EXPECT_TRUE(complete_punch_probe(nat, from, right));
    EXPECT_FALSE(complete_punch_probe(nat, from, right));  // exactly once
    auto got = rx.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->probe_id, 42u);
    EXPECT_EQ(nat.counters->get(TraversalDrop::StaleProbe), 3u);
}

TEST(PunchSchedule, FirstDelay) {
    EXPECT_EQ(punch_first_delay_ms(1000, 2000, 5000), 0u);      // already past
    EXPECT_EQ(punch_first_delay_ms(3000, 2000, 5000), 1000u);
    EXPECT_EQ(punch_first_delay_ms(90000, 2000, 5000), 5000u);  // at most the window
}

}  // namespace traversal_traversal_units_test
}  // namespace zor::mesh
