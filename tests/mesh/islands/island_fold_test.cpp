#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "base/hex.h"
#include "identity/test_keys.h"
#include "mesh/islands/island_fold_handlers.h"
#include "mesh/islands/island_records.h"
#include "mesh/islands/island_sequence.h"
#include "mesh/islands/island_table.h"
#include "mesh/islands/reservation_table.h"
#include "rt/runtime.h"
#include "support/wait.h"

namespace zor::mesh {
namespace islands_island_fold_test {

using identity::FoldEnvelopeHeader;
using identity::FoldIngestError;

using capability::FoldInstant;

constexpr uint64_t kSec = 1'000'000'000;
constexpr uint64_t kWall = 1'700'000'000'000'000;

// The steady-clock instant `ns` nanoseconds after the clock's epoch.
FoldInstant mono(uint64_t ns) { return FoldInstant{} + std::chrono::nanoseconds(ns); }

FoldEnvelopeHeader header(uint16_t kind, uint64_t origin, uint64_t seq, std::optional<uint32_t> ttl = std::nullopt) {
    return FoldEnvelopeHeader{kind, 0, origin, seq, 0, ttl, 0};
}
FoldEnvelopeHeader res_header(uint64_t origin, uint64_t seq) {
    return header(identity::kFoldKindReservation, origin, seq);
}
FoldEnvelopeHeader isl_header(uint64_t origin, uint64_t seq, std::optional<uint32_t> ttl = std::nullopt) {
    return header(identity::kFoldKindIsland, origin, seq, ttl);
}

IslandReservation reserve(uint64_t island, uint64_t holder, uint64_t until) {
    return IslandReservation{island, ReservationReserved{holder, until}};
}
IslandReservation release(uint64_t island) { return IslandReservation{island, ReservationReleased{}}; }
IslandReservation held(uint64_t island, uint64_t holder) { return IslandReservation{island, ReservationHeld{holder, 0}}; }

IslandTopology topo(uint64_t id, uint64_t host, float load = 0.5f) {
    return IslandTopology{id, {1, 2}, host, {"gpu"}, load, 250};
}

// ---- encodings ----

TEST(IslandRecords, ReservationSignedBytesMatchThePublishedExample) {
    // Node 5, sequence 1, issued at 1,000,000 µs, island 7 Reserved until 2,000,000.
    auto h = res_header(5, 1);
    h.published_at = 1'000'000;
    std::vector<uint8_t> out;
    identity::append_fold_signed_bytes<identity::ReservationCodec>(h, to_reservation_record(reserve(7, 5, 2'000'000)),
                                                                   out);
    EXPECT_EQ(hex_encode(out), "03000501c0843d000007010580897a");
}

TEST(IslandRecords, IslandBytesMatchThePublishedExample) {
    // Island 7, units [1, 2], host 300, ["gpu"], load 0.5, p50 250, in a
    // kind-4 envelope from node 300 with sequence 1 at 200 µs.
    auto h = isl_header(300, 1);
    h.published_at = 200;
    const IslandTopology t{7, {1, 2}, 300, {"gpu"}, 0.5f, 250};
    std::vector<uint8_t> out;
    identity::append_fold_signed_bytes<identity::IslandCodec>(h, to_island_record(t), out);
    EXPECT_EQ(hex_encode(out), "0400ac0201c8010000" "07020102ac020103677075" "0000003f" "fa01");
    EXPECT_EQ(island_topology_from(to_island_record(t)), t);
}

TEST(IslandRecords, ReservationStatesRoundTrip) {
    for (const auto& r : {reserve(7, 5, 9), release(7), held(7, 6)}) {
        EXPECT_EQ(island_reservation_from(to_reservation_record(r)), r);
    }
    EXPECT_EQ(reserve(7, 5, 9).holder(), 5u);
    EXPECT_EQ(held(7, 6).holder(), 6u);
    EXPECT_FALSE(release(7).holder());
}

TEST(IslandRecords, EntryLifetime) {
    using capability::fold_expiry;
    for (auto ttl : {capability::kIslandFoldDefaultTtl, capability::kReservationFoldDefaultTtl}) {
        EXPECT_EQ(fold_expiry(mono(10 * kSec), std::nullopt, ttl), mono(40 * kSec));
        EXPECT_EQ(fold_expiry(mono(10 * kSec), 5, ttl), mono(15 * kSec));
    }
    const auto late = FoldInstant::max() - std::chrono::nanoseconds(1);
    EXPECT_EQ(fold_expiry(late, 1, capability::kIslandFoldDefaultTtl), late);  // overflow: expires at once
    EXPECT_EQ((capability::FoldApplyError{capability::FoldApplyError::Kind::InvalidGeneration, 42}.display()),
              "invalid generation 0 from publisher 42");
}

TEST(IslandRecords, SigningForcesTheHostAndRefusesAPublicOnlyKey) {
    const auto kp = identity::testing::keypair_a();
    auto signed_rec = sign_island_topology(kp, topo(7, 999), 3, kWall).value();
    EXPECT_EQ(signed_rec.payload.host, kp.node_id());
    EXPECT_EQ(signed_rec.header.node_id, kp.node_id());
    EXPECT_EQ(signed_rec.header.sequence, 3u);
    EXPECT_EQ(signed_rec.header.kind, identity::kFoldKindIsland);
    EXPECT_FALSE(signed_rec.header.optional_value);
    std::vector<uint8_t> signed_bytes;
    identity::append_fold_signed_bytes<identity::IslandCodec>(signed_rec.header, to_island_record(signed_rec.payload),
                                                              signed_bytes);
    ASSERT_EQ(signed_rec.wire.size(), signed_bytes.size() + 65);
    EXPECT_TRUE(std::equal(signed_bytes.begin(), signed_bytes.end(), signed_rec.wire.begin()));
    EXPECT_EQ(signed_rec.wire[signed_bytes.size()], 0x40);

    const auto pub = identity::EntityKeypair::public_only(kp.entity_id());
    EXPECT_FALSE(sign_island_reservation(pub, reserve(7, 1, 2), 1, kWall));
}

// ---- island table ----

TEST(IslandTable, PublicationThenReplacementThenExpiry) {
    IslandTable t;
    EXPECT_EQ(t.apply_topology(isl_header(5, 1), topo(7, 5), mono(100 * kSec)).value(), ApplyOutcome::Inserted);
    // A second publication replaces the first.
    auto second = topo(7, 5, 0.75f);
    EXPECT_EQ(t.apply_topology(isl_header(5, 2), second, mono(110 * kSec)).value(), ApplyOutcome::Replaced);
    auto e = t.get(7);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->record, second);
    EXPECT_EQ(e->generation, 2u);
    EXPECT_EQ(e->publisher, 5u);
    EXPECT_EQ(e->expires_at, mono(140 * kSec));
    EXPECT_EQ(t.islands_of_host(5), std::vector<uint64_t>{7});

    // Older or equal sequences, other publishers, a host that is not the
    // publisher and a load that is not a number are all rejected.
    EXPECT_EQ(t.apply_topology(isl_header(5, 2), topo(7, 5), mono(111 * kSec)).value(), ApplyOutcome::Rejected);
    EXPECT_EQ(t.apply_topology(isl_header(6, 9), topo(7, 6), mono(111 * kSec)).value(), ApplyOutcome::Rejected);
    EXPECT_EQ(t.apply_topology(isl_header(6, 1), topo(8, 5), mono(111 * kSec)).value(), ApplyOutcome::Rejected);
    EXPECT_EQ(t.apply_topology(isl_header(6, 1), topo(8, 6, std::nanf("")), mono(111 * kSec)).value(),
              ApplyOutcome::Rejected);
    EXPECT_EQ(t.apply_topology(isl_header(6, 1), topo(8, 6, std::numeric_limits<float>::infinity()), mono(111 * kSec))
                  .value(),
              ApplyOutcome::Rejected);
    auto zero = t.apply_topology(isl_header(6, 0), topo(8, 6), mono(111 * kSec));
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().display(), "invalid generation 0 from publisher 6");

    // Still held by node 5 past its expiry until the sweep removes it.
    EXPECT_EQ(t.apply_topology(isl_header(6, 1), topo(7, 6), mono(141 * kSec)).value(), ApplyOutcome::Rejected);
    EXPECT_EQ(t.sweep_expired(mono(140 * kSec - 1)), 0u);
    EXPECT_EQ(t.sweep_expired(mono(140 * kSec)), 1u);
    EXPECT_TRUE(t.islands_of_host(5).empty());
    EXPECT_EQ(t.apply_topology(isl_header(6, 1), topo(7, 6), mono(141 * kSec)).value(), ApplyOutcome::Inserted);

    const auto s = t.stats();
    EXPECT_EQ(s.inserted, 2u);
    EXPECT_EQ(s.replaced, 1u);
    EXPECT_EQ(s.rejected, 7u);
    EXPECT_EQ(s.expired, 1u);
    EXPECT_EQ(s.live, 1u);
    EXPECT_EQ(s.changes, 4u);  // insert, replace, one sweep pass, insert
}

TEST(IslandTable, RecordLifetimeIsHonoured) {
    IslandTable t;
    ASSERT_TRUE(t.apply_topology(isl_header(5, 1, 2), topo(7, 5), mono(10 * kSec)));
    EXPECT_EQ(t.sweep_expired(mono(12 * kSec - 1)), 0u);
    EXPECT_EQ(t.sweep_expired(mono(12 * kSec)), 1u);
}

TEST(IslandTable, ARecordLifetimeCountsAtMostOneHour) {
    IslandTable t;
    ASSERT_TRUE(t.apply_topology(isl_header(5, 1, UINT32_MAX), topo(7, 5), mono(10 * kSec)));
    EXPECT_EQ(t.get(7)->expires_at, mono((10 + 3600) * kSec));
    ASSERT_TRUE(t.apply_topology(isl_header(5, 2, 3600), topo(7, 5), mono(10 * kSec)));
    EXPECT_EQ(t.get(7)->expires_at, mono((10 + 3600) * kSec));
    ReservationTable r;
    auto h = header(identity::kFoldKindReservation, 5, 1, 4000);
    ASSERT_TRUE(r.apply_reservation(h, reserve(9, 5, UINT64_MAX), mono(0), kWall));
    EXPECT_EQ(r.sweep_expired(mono(3600 * kSec)), 1u);
}

TEST(IslandTable, SweeperTaskRemovesExpiredEntriesAndEndsWithTheScope) {
    auto rt = rt::Runtime::create({.worker_threads = 2});
    rt::TaskScope scope(rt->executor());
    IslandTable t;
    // Accepted a minute ago with a one-second lifetime: due at the first pass.
    const auto past = capability::FoldClock::now() - std::chrono::minutes(1);
    ASSERT_EQ(t.apply_topology(isl_header(5, 1, 1), topo(7, 5), past).value(), ApplyOutcome::Inserted);
    ASSERT_EQ(t.apply_topology(isl_header(6, 1), topo(8, 6), capability::FoldClock::now()).value(),
              ApplyOutcome::Inserted);
    auto watch = t.parts().changes->subscribe();
    t.spawn_sweeper(scope, std::chrono::milliseconds(2));
    EXPECT_TRUE(rt->block_on(watch.changed()));  // the first pass removed island 7
    EXPECT_FALSE(t.get(7));
    EXPECT_TRUE(t.islands_of_host(5).empty());
    EXPECT_EQ(t.islands_of_host(6), std::vector<uint64_t>{8});
    EXPECT_EQ(t.stats().expired, 1u);
    EXPECT_EQ(t.stats().live, 1u);
    scope.abort_all();
    EXPECT_TRUE(zor::testing::wait_until([&] { return scope.running() == 0; }));
}

// ---- reservations ----

TEST(ReservationTable, DecisionRule) {
    using D = ReservationDecision;
    const uint64_t now = 1000;
    auto entry = [](uint64_t origin, uint64_t seq, IslandReservation r) {
        return ReservationEntry{std::move(r), origin, seq, {}, {}};
    };
    struct Case {
        const char* name;
        std::optional<ReservationEntry> current;
        uint64_t origin, seq;
        IslandReservation incoming;
        D expected;
    } cases[] = {
        {"nothing stored", std::nullopt, 1, 1, release(9), D::insert},
        {"same origin, same seq", entry(1, 3, reserve(9, 1, 2000)), 1, 3, reserve(9, 1, 3000), D::reject},
        {"same origin, higher seq", entry(1, 3, reserve(9, 1, 2000)), 1, 4, reserve(9, 1, 3000), D::replace},
        {"same origin, other holder", entry(1, 3, reserve(9, 1, 2000)), 1, 4, reserve(9, 2, 3000), D::reject},
        {"release of a reservation", entry(1, 3, reserve(9, 1, 2000)), 1, 4, release(9), D::replace},
        {"release of a hold", entry(1, 3, held(9, 1)), 1, 4, release(9), D::replace},
        {"second release", entry(1, 3, release(9)), 1, 4, release(9), D::reject},
        {"reserve over own hold", entry(1, 3, held(9, 1)), 1, 4, reserve(9, 1, 3000), D::reject},
        {"hold over own reservation", entry(1, 3, reserve(9, 1, 2000)), 1, 4, held(9, 1), D::replace},
        {"hold for another", entry(1, 3, reserve(9, 1, 2000)), 1, 4, held(9, 2), D::reject},
        {"other origin, released", entry(1, 3, release(9)), 2, 1, held(9, 2), D::replace},
        {"other origin, until ahead", entry(1, 3, reserve(9, 1, 1001)), 2, 1, reserve(9, 2, 5000), D::reject},
        {"other origin, until reached", entry(1, 3, reserve(9, 1, 1000)), 2, 1, reserve(9, 2, 5000), D::replace},
        {"other origin, for a third", entry(1, 3, reserve(9, 1, 10)), 2, 1, reserve(9, 3, 5000), D::reject},
        {"other origin, release", entry(1, 3, reserve(9, 1, 10)), 2, 9, release(9), D::reject},
        {"other origin, held", entry(1, 3, held(9, 1)), 2, 9, reserve(9, 2, 5000), D::reject},
    };
    for (const auto& c : cases) {
        const ReservationEntry* cur = c.current ? &*c.current : nullptr;
        EXPECT_EQ(ReservationTable::decide(cur, c.origin, c.seq, c.incoming, now), c.expected) << c.name;
    }
}

TEST(ReservationTable, WonLostAndReleased) {
    constexpr uint64_t A = 1, B = 2, kIsland = 9;
    const uint64_t until = kWall + 60'000'000;
    ReservationTable t;  // one node's table; A's and B's records both reach it
    auto apply = [&](uint64_t origin, uint64_t seq, IslandReservation r, uint64_t wall = kWall) {
        return reservation_result(t.apply_reservation(res_header(origin, seq), std::move(r), mono(kSec), wall).value());
    };
    EXPECT_EQ(apply(A, 1, reserve(kIsland, A, until)), ReservationResult::won);
    EXPECT_EQ(t.holder(kIsland), A);
    EXPECT_EQ(apply(B, 1, reserve(kIsland, B, until)), ReservationResult::lost);
    EXPECT_EQ(apply(B, 2, reserve(kIsland, B, until), until - 1), ReservationResult::lost);
    // A renews, then releases; B then takes it at once.
    EXPECT_EQ(apply(A, 2, reserve(kIsland, A, until)), ReservationResult::won);
    EXPECT_EQ(apply(A, 3, release(kIsland)), ReservationResult::won);
    EXPECT_FALSE(t.holder(kIsland));
    EXPECT_EQ(apply(A, 4, release(kIsland)), ReservationResult::lost);
    EXPECT_EQ(apply(B, 3, reserve(kIsland, B, until)), ReservationResult::won);
    EXPECT_EQ(t.holder(kIsland), B);
    // The island moved from A's set of the by-publisher index to B's.
    EXPECT_TRUE(t.islands_of_publisher(A).empty());
    EXPECT_EQ(t.islands_of_publisher(B), std::vector<uint64_t>{kIsland});
    EXPECT_STREQ(reservation_result_text(ReservationResult::won), "won");
    EXPECT_STREQ(reservation_result_text(ReservationResult::lost), "lost");

    auto zero = t.apply_reservation(res_header(B, 0), release(kIsland), mono(kSec), kWall);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().display(), "invalid generation 0 from publisher 2");

    const auto s = t.stats();
    EXPECT_EQ(s.inserted, 1u);
    EXPECT_EQ(s.replaced, 3u);
    EXPECT_EQ(s.rejected, 4u);
    EXPECT_EQ(s.queries, 3u);
    EXPECT_EQ(s.live, 1u);

    EXPECT_EQ(t.sweep_expired(mono(kSec + 30 * kSec)), 1u);
    EXPECT_FALSE(t.holder(kIsland));
    EXPECT_EQ(t.stats().expired, 1u);
}

// ---- handlers ----

TEST(IslandFoldHandlers, VerifyThenFold) {
    const auto a = identity::testing::keypair_a();
    const auto b = identity::testing::keypair_b();
    uint64_t now = 5 * kSec;
    FoldClocks clock{[&] { return mono(now); }, [] { return kWall; }};
    auto islands = std::make_shared<IslandTable>();
    auto reservations = std::make_shared<ReservationTable>();
    auto island_handler = make_island_fold_handler(islands, clock);
    auto res_handler = make_reservation_fold_handler(reservations, clock);
    EXPECT_EQ(island_handler->kind(), identity::kFoldKindIsland);
    EXPECT_EQ(res_handler->kind(), identity::kFoldKindReservation);

    // A publishes island 7; B's node folds it; a second publication replaces it.
    auto first = sign_island_topology(a, topo(7, 0), 1, kWall).value();
    EXPECT_EQ(island_handler->ingest(first.wire, a.entity_id()).value(), uint8_t(ApplyOutcome::Inserted));
    EXPECT_EQ(islands->get(7)->expires_at, mono(35 * kSec));
    auto second = sign_island_topology(a, topo(7, 0, 0.25f), 2, kWall).value();
    EXPECT_EQ(island_handler->ingest(second.wire, a.entity_id()).value(), uint8_t(ApplyOutcome::Replaced));
    EXPECT_EQ(islands->get(7)->record.load, 0.25f);

    // Passed on by B: signed by A, so the signature fails under B's key.
    auto forwarded = island_handler->ingest(first.wire, b.entity_id());
    ASSERT_FALSE(forwarded);
    EXPECT_EQ(forwarded.error().kind, FoldIngestError::Kind::SignatureInvalid);
    // A reservation record sent to the island handler.
    auto res = sign_island_reservation(a, reserve(9, a.node_id(), kWall + 1), 1, kWall).value();
    auto wrong = island_handler->ingest(res.wire, a.entity_id());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, FoldIngestError::Kind::KindMismatch);
    // Sequence 0 reaches the table and comes back with its text.
    auto zero = sign_island_topology(a, topo(8, 0), 0, kWall).value();
    auto refused = island_handler->ingest(zero.wire, a.entity_id());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "apply rejected: invalid generation 0 from publisher " +
                                             std::to_string(a.node_id()));

    // Reservations: A's wins the island, B's is lost until A releases.
    EXPECT_EQ(res_handler->ingest(res.wire, a.entity_id()).value(), uint8_t(ApplyOutcome::Inserted));
    auto by_b = sign_island_reservation(b, reserve(9, b.node_id(), kWall + 10), 1, kWall).value();
    EXPECT_EQ(res_handler->ingest(by_b.wire, b.entity_id()).value(), uint8_t(ApplyOutcome::Rejected));
    auto rel = sign_island_reservation(a, release(9), 2, kWall).value();
    EXPECT_EQ(res_handler->ingest(rel.wire, a.entity_id()).value(), uint8_t(ApplyOutcome::Replaced));
    auto by_b2 = sign_island_reservation(b, reserve(9, b.node_id(), kWall + 10), 2, kWall).value();
    EXPECT_EQ(res_handler->ingest(by_b2.wire, b.entity_id()).value(), uint8_t(ApplyOutcome::Replaced));
    EXPECT_EQ(reservations->holder(9), b.node_id());

    EXPECT_EQ(island_handler->stats()->name_prefix, "fold:island:");
    EXPECT_EQ(res_handler->stats()->name_prefix, "fold:res:");
}

// ---- sequences ----

TEST(IslandSequenceTable, SeededFromTheWallClockThenCounting) {
    IslandSequenceTable seqs(4);
    EXPECT_EQ(seqs.next_fold_seq(4, 7, kWall), kWall);
    EXPECT_EQ(seqs.next_fold_seq(4, 7, kWall + 1), kWall + 1);
    EXPECT_EQ(seqs.next_fold_seq(4, 7, kWall + 1), kWall + 2);
    // Another kind or id counts by itself.
    EXPECT_EQ(seqs.next_fold_seq(3, 7, kWall + 5), kWall + 5);
    EXPECT_EQ(seqs.next_fold_seq(4, 8, kWall + 6), kWall + 6);
    // A clock before 1970 still never yields 0.
    EXPECT_EQ(seqs.next_fold_seq(4, 9, 0), 1u);

    // A restarted node (a fresh table) later on continues above.
    IslandSequenceTable restarted(4);
    EXPECT_GT(restarted.next_fold_seq(4, 7, kWall + 1'000'000), kWall + 2);
}

TEST(IslandSequenceTable, PruneRemovesCountersIdleForMoreThanAnHour) {
    IslandSequenceTable seqs(4);
    constexpr uint64_t kHourUs = 3'600'000'000;
    seqs.next_fold_seq(4, 1, kWall);      // exactly one hour before the pass: stays
    seqs.next_fold_seq(4, 2, kWall - 1);  // one microsecond earlier: goes
    EXPECT_EQ(seqs.prune(kWall + kHourUs), 1u);
    EXPECT_EQ(seqs.size(), 1u);
    // Used again, the pruned key is seeded afresh from the clock.
    EXPECT_EQ(seqs.next_fold_seq(4, 2, kWall + kHourUs), kWall + kHourUs);
    EXPECT_EQ(seqs.prune(kHourUs - 1), 0u);  // cutoff 0
}

TEST(IslandSequenceTable, ConcurrentCallersGetDistinctNumbers) {
    IslandSequenceTable seqs(4);
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::vector<uint64_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) got[t].push_back(seqs.next_fold_seq(4, 7, kWall));
        });
    }
    for (auto& th : threads) th.join();
    std::vector<uint64_t> all;
    for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), size_t{kThreads * kEach});
    EXPECT_EQ(all.front(), kWall);
    EXPECT_EQ(all.back(), kWall + kThreads * kEach - 1);
    EXPECT_TRUE(std::adjacent_find(all.begin(), all.end()) == all.end());
}

}  // namespace islands_island_fold_test
}  // namespace zor::mesh
