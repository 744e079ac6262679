#include "mesh/subnet/floors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mesh/subnet/floor_replay.h"
#include "mesh/subnet_frames.h"

namespace zor::mesh {
namespace subnet_floors_test {

using namespace zor::mesh::testing;

SubnetControlFact fact_of(const std::vector<std::uint8_t>& frame) {
    auto f = SubnetControlFact::decode(frame);
    EXPECT_TRUE(f.has_value());
    return *f;
}

class SubnetFloorsTest : public ::testing::Test {
  protected:
    crypto::Ed25519SigningKey root = signing_key(1);
    Head head;
    SubnetAuthorityConfig cfg{head.authority, {root.public_key()}, 3600};
    SubnetFloors floors{4};

    std::optional<RevocationFloorEntry> stored(const Head& h) const {
        return floors.revocation_floor(h.authority, h.epoch, SubnetId{h.subnet});
    }
    std::optional<SubjectFloorEntry> stored_subject(const Key32& subject, const Head& h) const {
        return floors.subject_floor(h.authority, h.epoch, SubnetId{h.subnet}, subject);
    }
};

TEST_F(SubnetFloorsTest, RevocationFloorRisesOnlyWithNewerRevisionAndHigherFloor) {
    struct Step {
        std::uint32_t floor;
        std::uint64_t revision;
        bool applied;
        RevocationFloorEntry after;
        std::uint64_t counter;  // the authority's floor revision afterwards
    };
    const Step steps[] = {
        {0, 5, false, {5, 0}, 0},   // first fact at floor 0: stored, not applied
        {3, 5, false, {5, 0}, 0},   // same revision: stale
        {3, 6, true, {6, 3}, 1},    // newer and higher
        {3, 6, false, {6, 3}, 1},   // the same fact again
        {3, 7, false, {6, 3}, 1},   // newer revision, same floor: the revision stays
        {2, 9, false, {6, 3}, 1},   // newer revision, lower floor: never lowered
        {9, 4, false, {6, 3}, 1},   // higher floor, older revision: stale
        {10, 8, true, {8, 10}, 2},  // both rise
    };
    for (const auto& s : steps) {
        const auto r = floors.apply_floor(fact_of(floor_frame(root, s.floor, s.revision)), cfg);
        ASSERT_TRUE(r.has_value()) << s.floor << "@" << s.revision;
        EXPECT_EQ(*r, s.applied) << s.floor << "@" << s.revision;
        EXPECT_EQ(stored(head), s.after) << s.floor << "@" << s.revision;
        EXPECT_EQ(floors.floor_revision(head.authority), s.counter);
    }
    // Another subnet and another epoch are other keys.
    Head sub = head;
    sub.subnet = 0x05010000;
    Head epoch = head;
    epoch.epoch = head.epoch + 1;
    EXPECT_FALSE(stored(sub).has_value());
    EXPECT_EQ(floors.apply_floor(fact_of(floor_frame(root, 1, 1, sub)), cfg).value(), true);
    EXPECT_EQ(floors.apply_floor(fact_of(floor_frame(root, 1, 1, epoch)), cfg).value(), true);
    EXPECT_EQ(stored(head), (RevocationFloorEntry{8, 10}));
    EXPECT_EQ(floors.floor_revision(head.authority), 4u);
}

TEST_F(SubnetFloorsTest, FloorRevisionsCountPerAuthorityAndOnlyRevocationFloors) {
    const auto root_b = signing_key(2);
    Head hb;
    hb.authority = key32(0xB2);
    SubnetAuthorityConfig cfg_b{hb.authority, {root_b.public_key()}, 60};
    ASSERT_TRUE(floors.apply_floor(fact_of(floor_frame(root, 1, 1)), cfg).value());
    ASSERT_TRUE(floors.apply_floor(fact_of(floor_frame(root_b, 1, 1, hb)), cfg_b).value());
    ASSERT_TRUE(floors.apply_floor(fact_of(floor_frame(root_b, 2, 2, hb)), cfg_b).value());
    ASSERT_TRUE(floors.apply_subject_floor(fact_of(subject_frame(root, key32(9), 7, 4, 1)), cfg).value());
    EXPECT_EQ(floors.floor_revision(head.authority), 1u);
    EXPECT_EQ(floors.floor_revision(hb.authority), 2u);
    EXPECT_EQ(floors.floor_revision(key32(0xC3)), 0u);
}

TEST_F(SubnetFloorsTest, SubjectFloorRaisesTheNamedRightsOnly) {
    const Key32 subject = key32(0x5B);
    struct Step {
        std::uint8_t rights;
        std::uint32_t floor;
        std::uint64_t revision;
        bool applied;
        SubjectFloorEntry after;  // floors for rights 1, 2, 4
    };
    const Step steps[] = {
        {1 | 4, 5, 1, true, {1, {5, 0, 5}}},
        {2, 3, 2, true, {2, {5, 3, 5}}},
        {1 | 4, 7, 3, true, {3, {7, 3, 7}}},   // rights 1 and 4 rise, right 2 keeps its floor
        {7, 9, 3, false, {3, {7, 3, 7}}},      // equal revision: stale
        {1 | 2, 2, 4, false, {4, {7, 3, 7}}},  // newer, but nothing rises; the revision is taken
        {2, 8, 4, false, {4, {7, 3, 7}}},      // not newer than the revision just taken
        {2, 8, 5, true, {5, {7, 8, 7}}},
    };
    for (const auto& s : steps) {
        const auto r =
            floors.apply_subject_floor(fact_of(subject_frame(root, subject, s.rights, s.floor, s.revision)), cfg);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, s.applied) << int(s.rights) << " " << s.floor << "@" << s.revision;
        EXPECT_EQ(stored_subject(subject, head), s.after) << int(s.rights) << " " << s.floor << "@" << s.revision;
    }
    // A first subject floor of 0 is stored but changes nothing.
    const Key32 other = key32(0x5C);
    EXPECT_EQ(floors.apply_subject_floor(fact_of(subject_frame(root, other, 2, 0, 9)), cfg).value(), false);
    EXPECT_EQ(stored_subject(other, head), (SubjectFloorEntry{9, {0, 0, 0}}));
}

TEST_F(SubnetFloorsTest, EffectiveFloorIsTheHighestOverTheAncestorWalk) {
    Head top = head;  // (5, 0, 0, 0)
    Head mid = head;
    mid.subnet = 0x05070000;
    Head root_head = head;
    root_head.subnet = 0;
    ASSERT_TRUE(floors.apply_floor(fact_of(floor_frame(root, 3, 1, top)), cfg).value());
    ASSERT_TRUE(floors.apply_floor(fact_of(floor_frame(root, 2, 1, mid)), cfg).value());
    EXPECT_EQ(floors.effective_floor(head.authority, head.epoch, SubnetId{0x05070100}), 3u);
    EXPECT_EQ(floors.effective_floor(head.authority, head.epoch, SubnetId{0x06000000}), 0u);
    EXPECT_EQ(floors.effective_floor(head.authority, head.epoch + 1, SubnetId{0x05070100}), 0u);
    ASSERT_TRUE(floors.apply_floor(fact_of(floor_frame(root, 4, 1, root_head)), cfg).value());
    EXPECT_EQ(floors.effective_floor(head.authority, head.epoch, SubnetId{0x06000000}), 4u);
    EXPECT_EQ(floors.effective_floor(head.authority, head.epoch, SubnetId{0}), 4u);
}

TEST_F(SubnetFloorsTest, SubjectRevokedBarsLowGenerationsAndEveryDelegation) {
    const Key32 subject = key32(0x5B);
    const SubnetId in{0x05070000};  // below the floor's (5, 0, 0, 0)
    EXPECT_FALSE(floors.subject_revoked(head.authority, head.epoch, subject, in, 1, 0, true)) << "empty table";
    ASSERT_TRUE(floors.apply_subject_floor(fact_of(subject_frame(root, subject, 1, 2, 1)), cfg).value());
    struct Case {
        std::uint8_t rights;
        std::uint32_t generation;
        bool delegated;
        bool barred;
    };
    const Case cases[] = {
        {1, 2, false, false}, {1, 1, false, true}, {1, 9, true, true},
        {2, 0, true, false},  {3, 1, false, true}, {4, 0, false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(floors.subject_revoked(head.authority, head.epoch, subject, in, c.rights, c.generation, c.delegated),
                  c.barred)
            << int(c.rights) << " gen " << c.generation << " delegated " << c.delegated;
    EXPECT_FALSE(floors.subject_revoked(head.authority, head.epoch, key32(0x5C), in, 1, 0, true)) << "other subject";
    EXPECT_FALSE(floors.subject_revoked(head.authority, head.epoch, subject, SubnetId{0x06000000}, 1, 0, true))
        << "outside the floor's subnet";
}

TEST_F(SubnetFloorsTest, RefusedFactsChangeNothing) {
    const auto stranger = signing_key(2);
    auto tampered = floor_frame(root, 4, 1);
    tampered[78] ^= 0x02;  // revision 1 -> 3 after signing
    const auto f_tampered = fact_of(tampered);
    EXPECT_EQ(floors.apply_floor(f_tampered, cfg).error(), SubnetErrorKind::InvalidSignature);
    EXPECT_EQ(floors.apply_floor(fact_of(floor_frame(stranger, 4, 1)), cfg).error(),
              SubnetErrorKind::IssuerNotAuthorized);
    auto bad_subject = subject_frame(root, key32(1), 1, 4, 1);
    bad_subject[120] ^= 0x10;
    EXPECT_EQ(floors.apply_subject_floor(fact_of(bad_subject), cfg).error(), SubnetErrorKind::InvalidSignature);
    // A fact of the wrong kind for the call.
    EXPECT_EQ(floors.apply_floor(fact_of(subject_frame(root, key32(1), 1, 4, 1)), cfg).error(),
              SubnetErrorKind::InvalidFormat);
    EXPECT_EQ(floors.apply_subject_floor(fact_of(floor_frame(root, 4, 1)), cfg).error(),
              SubnetErrorKind::InvalidFormat);

    EXPECT_FALSE(stored(head).has_value());
    EXPECT_FALSE(stored_subject(key32(1), head).has_value());
    EXPECT_EQ(floors.floor_revision(head.authority), 0u);
}

// Facts for one key raced from several threads: the outcome is the newest
// fact, and each applied fact counted once.
TEST_F(SubnetFloorsTest, ConcurrentFactsForOneKeyKeepTheHighest) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 40;
    std::vector<std::vector<SubnetControlFact>> facts(kThreads);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i) {
            const std::uint32_t n = static_cast<std::uint32_t>(i * kThreads + t + 1);  // floor rises with revision
            facts[t].push_back(fact_of(floor_frame(root, n, n)));
        }
    std::atomic<std::uint64_t> applied{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (const auto& f : facts[t])
                if (floors.apply_floor(f, cfg).value()) applied.fetch_add(1);
        });
    for (auto& th : threads) th.join();
    const std::uint32_t top = kThreads * kPerThread;
    EXPECT_EQ(stored(head), (RevocationFloorEntry{top, top}));
    EXPECT_EQ(floors.floor_revision(head.authority), applied.load());
    EXPECT_GE(applied.load(), 1u);
}

// --- replay ---------------------------------------------------------------

class FloorReplayTest : public SubnetFloorsTest {
  protected:
    std::vector<SubnetAuthorityConfig> authorities{cfg};
};

TEST_F(FloorReplayTest, ReplayInStoreOrderRebuildsTheLiveState) {
    const Key32 subject = key32(0x5B);
    // Applied live in this order (each raised something), so stored so.
    const std::vector<std::vector<std::uint8_t>> store = {
        floor_frame(root, 3, 1),
        subject_frame(root, subject, 2, 7, 1),  // right 2 at 7
        floor_frame(root, 5, 2),
        subject_frame(root, subject, 1, 5, 2),  // then right 1 at 5
    };
    SubnetFloors live(4);
    for (const auto& r : store) {
        const auto f = fact_of(r);
        const auto out = f.kind() == SubnetFactKind::RevocationFloor ? live.apply_floor(f, cfg)
                                                                     : live.apply_subject_floor(f, cfg);
        ASSERT_TRUE(out.value());
    }
    ASSERT_TRUE(replay_floor_records(store, authorities, floors).has_value());
    EXPECT_EQ(stored(head), live.revocation_floor(head.authority, head.epoch, SubnetId{head.subnet}));
    EXPECT_EQ(stored(head), (RevocationFloorEntry{2, 5}));
    EXPECT_EQ(stored_subject(subject, head), (SubjectFloorEntry{2, {5, 7, 0}}));
    EXPECT_EQ(floors.floor_revision(head.authority), 2u);

    // Out of order the older subject fact is stale and right 2 is lost: the
    // store's order is what reproduces the state.
    SubnetFloors reordered(4);
    const std::vector<std::vector<std::uint8_t>> swapped = {store[3], store[1]};
    ASSERT_TRUE(replay_floor_records(swapped, authorities, reordered).has_value());
    EXPECT_EQ(reordered.subject_floor(head.authority, head.epoch, SubnetId{head.subnet}, subject),
              (SubjectFloorEntry{2, {5, 0, 0}}));
    // Revocation floors end at the highest either way.
    SubnetFloors reversed(4);
    const std::vector<std::vector<std::uint8_t>> backwards = {store[2], store[0]};
    ASSERT_TRUE(replay_floor_records(backwards, authorities, reversed).has_value());
    EXPECT_EQ(reversed.revocation_floor(head.authority, head.epoch, SubnetId{head.subnet}),
              (RevocationFloorEntry{2, 5}));
}

TEST_F(FloorReplayTest, RecordsOfAuthoritiesNoLongerConfiguredAreSkipped) {
    const auto gone_root = signing_key(3);
    Head gone;
    gone.authority = key32(0xEE);
    auto forged = floor_frame(gone_root, 9, 9, gone);
    forged[100] ^= 1;  // not even a valid signature: never checked
    const std::vector<std::vector<std::uint8_t>> store = {
        floor_frame(gone_root, 4, 1, gone),
        subject_frame(gone_root, key32(1), 7, 4, 1, gone),
        forged,
        descriptor_frame(gone_root, 1, gone),  // any kind from an unknown authority
    };
    ASSERT_TRUE(replay_floor_records(store, authorities, floors).has_value());
    EXPECT_FALSE(floors.revocation_floor(gone.authority, gone.epoch, SubnetId{gone.subnet}).has_value());
    EXPECT_EQ(floors.floor_revision(gone.authority), 0u);

    // With no authorities configured at all, the whole store replays as empty.
    SubnetFloors none(4);
    ASSERT_TRUE(replay_floor_records(store, std::span<const SubnetAuthorityConfig>{}, none).has_value());
}

TEST_F(FloorReplayTest, RefusalsStopReplayWithTheKindsBareName) {
    const auto stranger = signing_key(2);
    Head unknown;
    unknown.authority = key32(0xEE);
    auto truncated = floor_frame(stranger, 1, 1, unknown);
    truncated.resize(157);
    auto tampered = floor_frame(root, 6, 3);
    tampered[74] ^= 0x08;
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bad;
        const char* text;
    };
    const Case cases[] = {
        {"descriptor", descriptor_frame(root, 1), "subnet floor store replay refused: invalid_format"},
        {"gateway", gateway_frame(root, 1, 2), "subnet floor store replay refused: invalid_format"},
        {"export policy", export_frame(root, 2), "subnet floor store replay refused: invalid_format"},
        // Decoded before the authority is looked at: refused whoever issued it.
        {"truncated", truncated, "subnet floor store replay refused: invalid_format"},
        {"empty", {}, "subnet floor store replay refused: invalid_format"},
        {"rights 0", [&] {
             auto f = subject_frame(root, key32(1), 1, 1, 1);
             f[106] = 0;
             return f;
         }(),
         "subnet floor store replay refused: invalid_rights"},
        {"tampered", tampered, "subnet floor store replay refused: invalid_signature"},
        {"not a root", floor_frame(stranger, 6, 3), "subnet floor store replay refused: issuer_not_authorized"},
    };
    for (const auto& c : cases) {
        SubnetFloors state(4);
        const std::vector<std::vector<std::uint8_t>> store = {floor_frame(root, 2, 1), c.bad,
                                                              floor_frame(root, 9, 9)};
        const auto r = replay_floor_records(store, authorities, state);
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error().display(), c.text) << c.what;
        EXPECT_EQ(r.error().record_index, 1u) << c.what;
        // Records before the refusal were applied; the one after was never read.
        EXPECT_EQ(state.revocation_floor(head.authority, head.epoch, SubnetId{head.subnet}),
                  (RevocationFloorEntry{1, 2}))
            << c.what;
    }
    EXPECT_EQ((FloorReplayRefusal{SubnetErrorKind::Revoked, 0}).display(),
              "subnet floor store replay refused: revoked");
}

TEST_F(FloorReplayTest, StaleRecordsSucceedWithoutEffect) {
    const std::vector<std::vector<std::uint8_t>> store = {floor_frame(root, 5, 5), floor_frame(root, 5, 5),
                                                          floor_frame(root, 3, 2)};
    ASSERT_TRUE(replay_floor_records(store, authorities, floors).has_value());
    EXPECT_EQ(stored(head), (RevocationFloorEntry{5, 5}));
    EXPECT_EQ(floors.floor_revision(head.authority), 1u);
}

}  // namespace subnet_floors_test
}  // namespace zor::mesh
