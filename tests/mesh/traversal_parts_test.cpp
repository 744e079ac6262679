// The small parts of routed connections and traversal: the routed handshake
// frame's bytes, the memory of initiator ephemerals and the journal's bound
// and texts.
#include <gtest/gtest.h>

#include <vector>

#include "mesh/connect/routed_handshake.h"
#include "mesh/connect/direct_connect.h"
#include "mesh/connect/nat_class.h"
#include "mesh/connect/traversal_journal.h"
#include "wire/header.h"

namespace zor::mesh {
namespace traversal_parts_test {

TEST(RoutedHandshakeFrame, CarriesTheRouteHeaderThenAHandshakeDatagram) {
    const std::vector<uint8_t> noise = {0xAA, 0xBB, 0xCC};
    const Bytes f = routed_handshake_frame(0x11223344, 0x0102030405060708ull, noise);
    ASSERT_EQ(f.size(), 18u + wire::HEADER_LEN + noise.size());
    const std::vector<uint8_t> head(f.data(), f.data() + 18);
    EXPECT_EQ(head, (std::vector<uint8_t>{0x52, 0x54, 16, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x08, 0x07, 0x06, 0x05,
                                          0x04, 0x03, 0x02, 0x01}));
    // The inner datagram: magic "OZ", version 1, flag 0x10; the payload
    // length (bytes 64..65 of the header) is the message's.
    EXPECT_EQ(f.data()[18], 0x4F);
    EXPECT_EQ(f.data()[19], 0x5A);
    EXPECT_EQ(f.data()[20], 1);
    EXPECT_EQ(f.data()[21], wire::FLAG_HANDSHAKE);
    EXPECT_EQ(f.data()[18 + 64], 3);
    EXPECT_EQ(std::vector<uint8_t>(f.data() + 18 + wire::HEADER_LEN, f.data() + f.size()), noise);
}

TEST(InitiatorEphemerals, RemembersTheLastCapacityKeysOldestForgottenFirst) {
    InitiatorEphemerals seen(3);
    auto key = [](uint8_t b) {
        std::array<uint8_t, 32> k{};
        k.fill(b);
        return k;
    };
    EXPECT_TRUE(seen.remember(key(1)));
    EXPECT_FALSE(seen.remember(key(1)));
    EXPECT_TRUE(seen.remember(key(2)));
    EXPECT_TRUE(seen.remember(key(3)));
    EXPECT_TRUE(seen.remember(key(4)));  // 1 forgotten
    EXPECT_FALSE(seen.contains(key(1)));
    EXPECT_TRUE(seen.contains(key(2)) && seen.contains(key(4)));
    EXPECT_EQ(seen.len(), 3u);
    EXPECT_EQ(InitiatorEphemerals::kCapacity, 4096u);
}

TEST(TraversalJournal, KeepsTheLast256AndWordsEachEntry) {
    TraversalJournal j;
    for (uint64_t i = 0; i < 300; ++i) {
        j.record(TraversalEntry{.peer = i, .action = TraversalAction::ConnectDirect,
                                .result = TraversalResult::Relayed, .reason = TraversalReason::PunchTimeout});
    }
    const auto all = j.entries();
    ASSERT_EQ(all.size(), TraversalJournal::kCapacity);
    EXPECT_EQ(all.front().peer, 44u);
    EXPECT_EQ(all.back().peer, 299u);
    EXPECT_EQ(j.recorded(), 300u);
    EXPECT_NE(all.back().at_unix_ms, 0u);

    const TraversalEntry rejected{.peer = 0x2a, .action = TraversalAction::Upgrade,
                                  .result = TraversalResult::Failed, .reason = TraversalReason::Rejected,
                                  .detail = "busy"};
    EXPECT_EQ(rejected.display(), "upgrade 0x2a: failed (rejected: busy)");
    EXPECT_EQ(traversal_reason_text(TraversalReason::NoStaticKey), "no-static-key");
    EXPECT_EQ(traversal_reason_text(TraversalReason::AckTimeout), "ack-timeout");
}

// Each way a call or an attempt can end, and the one entry that explains
// it, for the classes the pair had.
TEST(TraversalJournal, OneEntryExplainsEachOutcome) {
    using P = TraversalPath;
    using A = PairAction;
    const TraversalError transport{TraversalErrorKind::Transport, "connection error: handshake timeout"};
    struct Case {
        TraversalOutcome out;
        NatClass local, peer;
        const char* text;
    };
    const Case cases[] = {
        {{P::Direct, A::Direct, "handshake-ok", {}}, NatClass::Open, NatClass::Cone, "direct (peer-open)"},
        {{P::Direct, A::Direct, "already-connected", {}}, NatClass::Open, NatClass::Open, "direct (already-direct)"},
        {{P::Punched, A::Punch, "handshake-ok", {}}, NatClass::Cone, NatClass::Cone, "punched (cone-pair)"},
        {{P::Punched, A::Punch, "handshake-ok", {}}, NatClass::Open, NatClass::Cone, "punched (open-side)"},
        // What happened, not what the classes predict: the dial went
        // unanswered, whatever the peer's class.
        {{P::Routed, A::Direct, "direct-handshake-failed", {}}, NatClass::Open, NatClass::Cone,
         "routed (handshake-failed: direct)"},
        {{P::Routed, A::Direct, "direct-handshake-failed", {}}, NatClass::Open, NatClass::Open,
         "routed (handshake-failed: direct)"},
        {{P::Failed, A::Direct, "direct-handshake-failed", transport}, NatClass::Open, NatClass::Open,
         "failed (handshake-failed: transport: connection error: handshake timeout)"},
        {{P::Relayed, A::Punch, "ack-timeout", {}}, NatClass::Cone, NatClass::Symmetric, "relayed (ack-timeout)"},
        {{P::Relayed, A::Punch, "ack-timeout", {}}, NatClass::Cone, NatClass::Cone, "relayed (ack-timeout)"},
        {{P::Relayed, A::Relay, "pair-blocked", {}}, NatClass::Symmetric, NatClass::Symmetric,
         "relayed (symmetric-side)"},
        {{P::Relayed, A::Punch, "rejected: unknown-target-reflex", {}}, NatClass::Cone, NatClass::Unknown,
         "relayed (rejected: unknown-target-reflex)"},
        {{P::Relayed, A::Punch, "rendezvous-failed", {}}, NatClass::Cone, NatClass::Cone,
         "relayed (rendezvous-failed)"},
        {{P::Relayed, A::Punch, "no-introduction", {}}, NatClass::Cone, NatClass::Cone,
         "relayed (no-introduction)"},
        {{P::Failed, A::Punch, "cancelled", TraversalError{TraversalErrorKind::PeerNotReachable, {}}}, NatClass::Cone,
         NatClass::Cone, "failed (cancelled)"},
        {{P::Relayed, A::Punch, "superseded", {}}, NatClass::Cone, NatClass::Cone, "relayed (superseded)"},
        {{P::Relayed, A::Punch, "punch-handshake-failed", {}}, NatClass::Cone, NatClass::Cone,
         "relayed (handshake-failed: punch)"},
        {{P::Failed, A::Direct, "no-reflex", TraversalError{TraversalErrorKind::PeerNotReachable, {}}},
         NatClass::Open, NatClass::Open, "failed (no-reflex)"},
        {{P::Failed, A::Punch, "no-coordinator", TraversalError{TraversalErrorKind::RendezvousNoRelay, {}}},
         NatClass::Cone, NatClass::Cone, "failed (no-relay)"},
        {{P::Skipped, A::Direct, "no-static-key", {}}, NatClass::Open, NatClass::Cone, "skipped (no-static-key)"},
        {{P::Skipped, A::Direct, "busy", {}}, NatClass::Cone, NatClass::Open, "skipped (stream-open)"},
        {{P::Skipped, A::Punch, "pair-blocked", {}}, NatClass::Cone, NatClass::Cone, "skipped (cone-pair)"},
        {{P::Skipped, A::Punch, "pair-blocked", {}}, NatClass::Unknown, NatClass::Cone, "skipped (nat-unknown)"},
        {{P::Skipped, A::Direct, "gone", {}}, NatClass::Open, NatClass::Open, "skipped (peer-gone)"},
    };
    EXPECT_EQ(cancelled_entry(TraversalAction::ConnectDirectAuto, 0x2a, 9).display(),
              "connect_direct_auto 0x2a: failed (cancelled)");
    EXPECT_EQ(cancelled_entry(TraversalAction::Upgrade, 0x2a, 9).elapsed_ns, 9u);
    for (const Case& c : cases) {
        const TraversalEntry e = journal_entry(TraversalAction::Upgrade, 0x2a, c.out, c.local, c.peer, 7);
        EXPECT_EQ(e.display(), std::string("upgrade 0x2a: ") + c.text) << c.out.reason;
        EXPECT_EQ(e.elapsed_ns, 7u);
    }
}

}  // namespace traversal_parts_test
}  // namespace zor::mesh
