// The derived parts of the node's own announcement, the pacing rule on
// injected instants, the announce lock's budget, and the tables the intake
// keeps. Expected texts are written out, never computed by the code under
// test.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "capability/capability_set.h"
#include "identity/entity.h"
#include "mesh/announce/announce.h"
#include "mesh/announce/announce_loops.h"
#include "mesh/announce/derived_tags.h"
#include "mesh/announce/intake_tables.h"
#include "mesh/announce/relayed_origins.h"
#include "mesh/dispatch/announce.h"
#include "mesh/peer_table.h"
#include "net/routing_table.h"
#include "rt/runtime.h"
#include "rt/time.h"

namespace zor::mesh {
namespace announce_announce_parts_test {

using capability::CapabilitySet;
using capability::Tag;
using capability::TagSet;

std::set<std::string> texts(const TagSet& tags) {
    std::set<std::string> out;
    for (const Tag& t : tags) out.insert(t.to_text());
    return out;
}

TagSet tag_set(std::initializer_list<std::string_view> list) {
    TagSet s;
    for (auto t : list) s.insert(*Tag::parse(t));
    return s;
}

TEST(AnnounceTagsTest, ServiceTagsHideProtectedServicesEvenWhenTheCallerListedThem) {
    CapabilitySet set;
    insert_tag(set, "zrpc:vault");  // the caller names a protected service
    insert_tag(set, "gpu");
    add_service_tags(set, {"echo", "sum"}, {"vault", "grant-only"});
    EXPECT_EQ(texts(set.tags), (std::set<std::string>{"gpu", "zrpc:echo", "zrpc:sum"}));
}

TEST(AnnounceTagsTest, InsertTagRefusesReservedAndEmptyTexts) {
    CapabilitySet set;
    for (const char* t : {"causal:k:1", "heat:k=0.5", "vaultmere:x", "scope:subnet-local", "fork-of:1", "", "plain"}) {
        insert_tag(set, t);
    }
    EXPECT_EQ(texts(set.tags), (std::set<std::string>{"plain"}));
    remove_tag(set, "plain");
    EXPECT_TRUE(set.tags.empty());
}

TEST(AnnounceTagsTest, NatTagReplacesEveryNatTag) {
    struct Case {
        uint8_t nat_class;
        const char* tag;
    } cases[] = {{0, "nat:unknown"}, {1, "nat:open"}, {2, "nat:cone"}, {3, "nat:symmetric"}, {7, "nat:unknown"}};
    for (const auto& c : cases) {
        CapabilitySet set;
        insert_tag(set, "nat:open");
        insert_tag(set, "nat:cone");
        insert_tag(set, "natural");
        set_nat_tag(set, c.nat_class);
        EXPECT_EQ(texts(set.tags), (std::set<std::string>{c.tag, "natural"})) << int(c.nat_class);
    }
}

TEST(AnnounceTagsTest, TtlSecondsDropTheFractionAndSaturate) {
    EXPECT_EQ(announcement_ttl_secs(Duration{300, 900'000'000}), 300u);
    EXPECT_EQ(announcement_ttl_secs(Duration::from_secs(uint64_t{1} << 32)), 4294967295u);
    EXPECT_EQ(announcement_ttl_secs(Duration::from_secs(uint64_t{1} << 40)), 4294967295u);
}

TEST(AnnounceTagsTest, OwnToolsAddTagsAndOnlyThePresentMetadata) {
    capability::ToolDescriptor search;
    search.tool_id = "search";
    search.name = "Search";
    search.version = "2.0.0";
    search.description = "finds things";
    search.streaming = true;
    search.tags = {"x", "y"};
    search.pricing_terms = "free";
    capability::ToolDescriptor plain;
    plain.tool_id = "plain";
    plain.name = "Plain";
    plain.version = "1.0.0";

    CapabilitySet set;
    add_own_tools(set, {search, plain});
    const std::map<std::string, std::string> want{{"tool::search::description", "finds things"},
                                                  {"tool::search::pricing_terms", "free"},
                                                  {"tool::search::streaming", "1"},
                                                  {"tool::search::tags", "x,y"}};
    EXPECT_EQ(set.metadata, want);
    const auto t = texts(set.tags);
    EXPECT_TRUE(t.contains("ai-tool:search"));
    EXPECT_TRUE(t.contains("ai-tool:plain"));
    EXPECT_TRUE(t.contains("software.tool.0.tool_id=search"));
    EXPECT_TRUE(t.contains("software.tool.1.tool_id=plain"));
}

TEST(AnnounceTagsTest, ToolMergeKeepsTheSetsToolsFirstWithTheirSchemas) {
    CapabilitySet set;
    set.set_tools({capability::ToolCapability{.tool_id = "search", .name = "S"}});
    set.metadata["tool::search::input_schema"] = "{\"q\":1}";
    set = announce_with_tools(std::move(set), {capability::ToolCapability{.tool_id = "a", .name = "A"},
                                               capability::ToolCapability{.tool_id = "b", .name = "B"}});
    capability::CapabilityView view(set);
    const auto& tools = view.tools();
    ASSERT_EQ(tools.size(), 3u);
    EXPECT_EQ(tools[0].tool_id, "search");
    EXPECT_EQ(tools[0].input_schema, std::optional<std::string>("{\"q\":1}"));
    EXPECT_EQ(tools[1].tool_id, "a");
    EXPECT_EQ(tools[2].tool_id, "b");
    EXPECT_FALSE(tools[1].input_schema);
}

TEST(AnnounceStateTest, LocalStateCountsStoresAndKeepsTheLast) {
    LocalCapabilityState local;
    for (const char* t : {"a", "b", "c"}) {
        CapabilitySet s;
        insert_tag(s, t);
        local.store(std::move(s));
    }
    EXPECT_EQ(local.version(), 3u);
    ASSERT_TRUE(local.set());
    EXPECT_EQ(texts(local.set()->tags), (std::set<std::string>{"c"}));
}

TEST(AnnounceStateTest, ToolSnapshotIsSharedUntilTheRegistryChanges) {
    auto change = std::make_shared<RegistryChange>();
    auto rx = change->subscribe();
    OwnTools tools(change);
    capability::ToolDescriptor d;
    d.tool_id = "t";
    tools.publish(d);
    const auto first = tools.snapshot();
    EXPECT_EQ(first.get(), tools.snapshot().get());
    EXPECT_TRUE(*rx.has_changed());
    d.tool_id = "u";
    tools.publish(d);
    EXPECT_NE(first.get(), tools.snapshot().get());
    EXPECT_EQ(tools.snapshot()->size(), 2u);
}

TEST(AnnounceStateTest, ServiceGenerationMovesOnlyOnChange) {
    ServedServices s(nullptr);
    s.serve("echo", ServiceAccess::Public);
    const uint64_t g = s.generation();
    s.serve("echo", ServiceAccess::Public);
    EXPECT_EQ(s.generation(), g);
    s.serve("echo", ServiceAccess::SameOrg);
    EXPECT_GT(s.generation(), g);
    EXPECT_EQ(s.with_access(ServiceAccess::SameOrg), std::vector<std::string>{"echo"});
    EXPECT_TRUE(s.with_access(ServiceAccess::Public).empty());
}

// Instants in seconds for readability.
constexpr uint64_t kS = 1'000'000'000;

TEST(AnnouncePacingTest, SecondBuildInsideTheIntervalDefersOnceAndThirdSchedulesNothing) {
    AnnouncePacing p;
    auto first = decide_pacing(p, 100 * kS, 10 * kS, 0, false);
    EXPECT_TRUE(first.send_now);
    EXPECT_FALSE(first.previous_last_sent);
    auto second = decide_pacing(p, 103 * kS, 10 * kS, 0, false);
    EXPECT_FALSE(second.send_now);
    EXPECT_TRUE(second.schedule);
    EXPECT_EQ(second.delay_ns, 7 * kS);
    EXPECT_EQ(second.deferral_seq, 1u);
    auto third = decide_pacing(p, 105 * kS, 10 * kS, 0, false);
    EXPECT_FALSE(third.send_now);
    EXPECT_FALSE(third.schedule);
    EXPECT_TRUE(p.deferred_pending);
}

TEST(AnnouncePacingTest, NewServiceForceOrAnElapsedIntervalSendAtOnce) {
    struct Case {
        const char* name;
        uint64_t at;
        uint64_t generation;
        bool force;
        bool send;
    } cases[] = {
        {"inside", 105, 0, false, false},      {"service changed", 105, 1, false, true},
        {"forced", 105, 0, true, true},        {"interval reached", 110, 0, false, true},
        {"clock stepped back", 50, 0, false, false},
    };
    for (const auto& c : cases) {
        AnnouncePacing p;
        (void)decide_pacing(p, 100 * kS, 10 * kS, 0, false);
        const auto d = decide_pacing(p, c.at * kS, 10 * kS, c.generation, c.force);
        EXPECT_EQ(d.send_now, c.send) << c.name;
        if (d.send_now) {
            EXPECT_EQ(d.previous_last_sent, std::optional<uint64_t>(100 * kS)) << c.name;
            EXPECT_EQ(p.last_sent, std::optional<uint64_t>(c.at * kS)) << c.name;
        }
    }
}

TEST(AnnounceLockTest, BudgetRunsOutWhileAnotherHolderKeepsTheLock) {
    auto rt = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
    rt::Semaphore lock(1);
    std::optional<rt::SemaphorePermit> held(std::move(*lock.try_acquire(1)));
    auto got = rt->block_on(take_announce_lock(lock, Duration::from_millis(120), Duration::from_millis(20)));
    EXPECT_FALSE(got);
    held.reset();
    auto free_now = rt->block_on(take_announce_lock(lock, Duration::from_millis(120), Duration::from_millis(20)));
    EXPECT_TRUE(free_now);
    EXPECT_EQ(announce_lock_refusal(kAnnounceLockBudget).display(),
              "connection error: announce: the announce lock was not obtainable within 30s; refusing rather than "
              "blocking an exported call indefinitely");
}

TEST(AnnounceLockTest, AWaiterGetsTheLockOnceItIsReleased) {
    auto rt = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
    rt::Semaphore lock(1);
    auto held = std::make_shared<std::optional<rt::SemaphorePermit>>(std::move(*lock.try_acquire(1)));
    auto waiter = rt->spawn(take_announce_lock(lock, Duration::from_secs(30), Duration::from_millis(10)));
    rt->block_on(rt::sleep(Duration::from_millis(30)));
    held->reset();
    auto got = rt->block_on(waiter.join());
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got);
}

TEST(IntakeTablesTest, SeenEntriesAgeOutAtTheirLifetime) {
    AnnouncementSeen seen(4);
    seen.record({1, 5, true}, 100 * kS);
    seen.record({1, 5, false}, 300 * kS);
    EXPECT_TRUE(seen.contains({1, 5, true}));
    EXPECT_FALSE(seen.contains({1, 6, true}));
    EXPECT_EQ(seen.sweep(700 * kS, 600 * kS), 1u);
    EXPECT_FALSE(seen.contains({1, 5, true}));
    EXPECT_TRUE(seen.contains({1, 5, false}));
}

capability::CapabilityAnnouncement copy_of(uint64_t origin, uint64_t version, uint64_t stamp_ns, uint32_t ttl) {
    capability::CapabilityAnnouncement a;
    a.node_id = origin;
    a.version = version;
    a.timestamp_ns = stamp_ns;
    a.ttl_secs = ttl;
    a.hop_count = 1;
    return a;
}

TEST(IntakeTablesTest, RelayedCopyKeepsTheHighestVersion) {
    RelayedAnnouncements relayed(4);
    EXPECT_TRUE(relayed.offer(copy_of(9, 5, 0, 300), 1));
    EXPECT_FALSE(relayed.offer(copy_of(9, 4, 0, 300), 2));
    EXPECT_FALSE(relayed.offer(copy_of(9, 5, 0, 300), 3));
    EXPECT_EQ(relayed.get(9)->announcement.version, 5u);
    EXPECT_TRUE(relayed.offer(copy_of(9, 6, 0, 300), 4));
    EXPECT_EQ(relayed.get(9)->announcement.version, 6u);
}

TEST(IntakeTablesTest, RelayedCopyExpiresByEitherAge) {
    struct Case {
        const char* name;
        uint64_t stamp_s, wall_s, stored_s, mono_s;
        uint32_t ttl;
        bool expired;
        uint32_t ceiling = UINT32_MAX;
    } cases[] = {
        {"fresh", 1000, 1010, 0, 10, 300, false},
        {"old by its stamp", 1000, 1300, 0, 10, 300, true},
        {"stamped in the future, fresh by storage", 5000, 1000, 0, 299, 300, false},
        {"stamped in the future, kept too long", 5000, 1000, 0, 300, 300, true},
        {"ttl 0", 1000, 1000, 0, 0, 0, true},
        {"huge ttl, kept just under the ceiling", 1000, 1000, 0, 3599, UINT32_MAX, false, 3600},
        {"huge ttl, kept for the ceiling", 1000, 1000, 0, 3600, UINT32_MAX, true, 3600},
        {"huge ttl, stamped the ceiling ago", 1000, 4600, 0, 10, UINT32_MAX, true, 3600},
        {"ttl under the ceiling stays its own", 1000, 1300, 0, 10, 300, true, 3600},
    };
    for (const auto& c : cases) {
        RelayedCopy copy{copy_of(1, 1, c.stamp_s * kS, c.ttl), c.stored_s * kS};
        EXPECT_EQ(relayed_copy_expired(copy, c.wall_s * kS, c.mono_s * kS, c.ceiling), c.expired) << c.name;
    }
    RelayedAnnouncements relayed(4);
    relayed.offer(copy_of(1, 1, 5000 * kS, 300), 0);  // stamped ahead
    relayed.offer(copy_of(2, 1, 1000 * kS, 300), 0);
    EXPECT_EQ(relayed.unexpired_json(2, 1000 * kS, 10 * kS).size(), 1u);  // origin 2 is the peer itself
    EXPECT_EQ(relayed.sweep(1000 * kS, 400 * kS), 2u);
}

TEST(IntakeTablesTest, RelayedCopiesOfAHugeTtlLeaveTheReplayAndTheTableAtTheCeiling) {
    RelayedAnnouncements relayed(4, 3600);
    relayed.offer(copy_of(1, 1, 1000 * kS, UINT32_MAX), 0);
    EXPECT_EQ(relayed.unexpired_json(9, 1000 * kS, 3599 * kS).size(), 1u);
    EXPECT_EQ(relayed.unexpired_json(9, 1000 * kS, 3600 * kS).size(), 0u) << "not replayed past the ceiling";
    EXPECT_EQ(relayed.sweep(1000 * kS, 3599 * kS), 0u);
    EXPECT_EQ(relayed.sweep(1000 * kS, 3600 * kS), 1u);
    EXPECT_EQ(relayed.len(), 0u);
}

TEST(IntakeTablesTest, SeenRecordsKeepTheNewestVersionsOfAnOriginAndTheirHold) {
    AnnouncementSeen seen(4);
    // A signer minting versions cannot grow its origin's list past the cap:
    // the lowest version leaves, and versions below a full list are stale.
    for (uint64_t v = 1; v <= kSeenCopiesPerOrigin + 3; ++v) seen.record({1, v, false}, 0);
    EXPECT_EQ(seen.len(), kSeenCopiesPerOrigin);
    EXPECT_EQ(seen.look({1, 3, false}), AnnouncementSeen::Look::Superseded);
    EXPECT_EQ(seen.look({1, 4, false}), AnnouncementSeen::Look::Seen);
    EXPECT_EQ(seen.look({1, 4, true}), AnnouncementSeen::Look::New) << "a direct copy of a held version";
    EXPECT_EQ(seen.look({1, 99, false}), AnnouncementSeen::Look::New);
    EXPECT_EQ(seen.look({2, 1, false}), AnnouncementSeen::Look::New);
    seen.forget(1);
    EXPECT_EQ(seen.len(), 0u);
    EXPECT_EQ(seen.origins(), 0u);

    // A record held longer than the lifetime stays until its hold ends.
    seen.record({3, 1, true}, 100 * kS, 900 * kS);
    seen.record({3, 2, true}, 100 * kS);
    EXPECT_EQ(seen.sweep(700 * kS, 600 * kS), 1u);
    EXPECT_TRUE(seen.contains({3, 1, true}));
    EXPECT_EQ(seen.sweep(1000 * kS, 600 * kS), 1u);
    EXPECT_EQ(seen.len(), 0u);
}

TEST(IntakeTablesTest, RelayedOriginsChargeTheirPeerAndEvictTheFarthestThenOldest) {
    RelayedOrigins origins(/*per_peer=*/2, /*total=*/3);
    using O = RelayedOrigins::Outcome;
    struct Step {
        const char* name;
        uint64_t origin, peer;
        uint8_t hop;
        O outcome;
        std::vector<uint64_t> evicted;
    } steps[] = {
        {"first of peer 1", 10, 1, 4, O::Admitted, {}},
        {"second of peer 1", 11, 1, 2, O::Admitted, {}},
        {"peer 1 over its quota", 12, 1, 1, O::PeerQuota, {}},
        {"a held origin from a peer over its quota refreshes", 11, 1, 2, O::Refreshed, {}},
        {"peer 2 fills the table", 20, 2, 2, O::Admitted, {}},
        {"at the cap the farthest leaves", 21, 2, 3, O::Admitted, {10}},
        {"farther than every one held", 30, 3, 5, O::TableFull, {}},
        {"as far as the farthest: it leaves", 31, 3, 3, O::Admitted, {21}},
        {"nearer than the farthest: it leaves", 32, 3, 2, O::Admitted, {31}},
        {"equal hops: the oldest leaves", 40, 4, 2, O::Admitted, {11}},
    };
    uint64_t now = 0;
    for (const auto& s : steps) {
        const bool over = origins.over_quota(s.origin, s.peer);
        ++now;
        const auto a = origins.admit(s.origin, s.peer, s.hop, now, now + 100);
        EXPECT_EQ(a.outcome, s.outcome) << s.name;
        EXPECT_EQ(over, s.outcome == O::PeerQuota) << s.name;
        EXPECT_EQ(a.evicted, s.evicted) << s.name;
        EXPECT_LE(origins.size(), origins.total()) << s.name;
    }
    EXPECT_EQ(origins.charged_to(1), 0u);
    EXPECT_EQ(origins.charged_to(2), 1u);
    EXPECT_EQ(origins.charged_to(3), 1u);
    origins.release(32);  // turned out a directly connected peer
    EXPECT_FALSE(origins.holds(32));
    EXPECT_EQ(origins.charged_to(3), 0u);
    EXPECT_EQ(origins.expire(105), std::vector<uint64_t>{20});
    EXPECT_EQ(origins.expire(110), std::vector<uint64_t>{40});
    EXPECT_EQ(origins.size(), 0u);
    EXPECT_EQ(origins.charged_to(4), 0u);
}

TEST(IntakeTablesTest, EntityBindingIsFirstComeAndIndexesTheOrigin) {
    PeerEntities entities;
    const auto e = identity::EntityKeypair::from_seed(std::array<uint8_t, 32>{1}).entity_id();
    const auto other = identity::EntityKeypair::from_seed(std::array<uint8_t, 32>{2}).entity_id();
    EXPECT_EQ(entities.register_peer_entity(7, e), EntityBinding::Registered);
    EXPECT_EQ(entities.register_peer_entity(7, e), EntityBinding::AlreadyBound);
    EXPECT_EQ(entities.register_peer_entity(7, other), EntityBinding::Conflict);
    EXPECT_EQ(entities.get(7), e);
    EXPECT_EQ(entities.node_of_origin(identity::derive_origin_hash(e)), std::optional<uint64_t>(7));
    EXPECT_EQ(entities.node_of_entity(e), std::optional<uint64_t>(7));
    EXPECT_FALSE(entities.node_of_entity(other));
}

TEST(PlacementScreeningTest, HeatTagsNeedACausalTagOfTheirKey) {
    struct Case {
        const char* name;
        TagSet in;
        std::set<std::string> out;
    } cases[] = {
        {"backed and unbacked", tag_set({"causal:K:7", "heat:K=0.50", "heat:L=0.90"}), {"causal:K:7", "heat:K=0.50"}},
        {"no causal tag", tag_set({"heat:K=0.50", "heat:blob:abc=1", "gpu"}), {"heat:blob:abc=1", "gpu"}},
        {"bracketed causal key", tag_set({"causal:K[x]", "heat:K=0.1"}), {"causal:K[x]", "heat:K=0.1"}},
    };
    for (auto& c : cases) {
        screen_received_placement_tags(c.in);
        EXPECT_EQ(texts(c.in), c.out) << c.name;
    }
}

TEST(PlacementScreeningTest, AtMost256BlobHeatTagsStay) {
    for (const size_t n : {size_t{256}, size_t{300}}) {
        TagSet tags;
        for (size_t i = 0; i < n; ++i) tags.insert(*Tag::parse("heat:blob:" + std::to_string(i) + "=1"));
        screen_received_placement_tags(tags);
        EXPECT_EQ(tags.size(), std::min<size_t>(n, 256));
    }
}

TEST(PlacementScreeningTest, ReservedMetadataKeysAreStripped) {
    capability::CapabilityAnnouncement a;
    for (const char* k : {"owner", "intent", "priority", "colocate-with", "colocate-with-strict", "region"}) {
        a.capabilities.metadata[k] = "v";
    }
    strip_reserved_metadata(a);
    EXPECT_EQ(a.capabilities.metadata, (std::map<std::string, std::string>{{"region", "v"}}));
}

TEST(ReannounceLoopTest, ReclassificationOnlyWhenTheAddressMovedWithoutAnOverride) {
    const SocketAddr a = SocketAddr::v4({1, 2, 3, 4}, 5000);
    const SocketAddr port = SocketAddr::v4({1, 2, 3, 4}, 5001);
    using Seen = std::optional<std::optional<SocketAddr>>;
    EXPECT_FALSE(nat_reclassification_due(false, Seen{}, a));                   // never classified
    EXPECT_FALSE(nat_reclassification_due(false, Seen{a}, std::nullopt));       // no address known
    EXPECT_FALSE(nat_reclassification_due(false, Seen{a}, a));                  // unchanged
    EXPECT_TRUE(nat_reclassification_due(false, Seen{a}, port));                // another port
    EXPECT_TRUE(nat_reclassification_due(false, Seen{std::optional<SocketAddr>{}}, a));  // saw none
    EXPECT_FALSE(nat_reclassification_due(true, Seen{a}, port));                // override in force
}

}  // namespace announce_announce_parts_test
}  // namespace zor::mesh

namespace zor::mesh {
namespace announce_announce_parts_test {

TEST(AnnouncementRelayTest, TargetsLeaveOutSenderNextHopBlockedAndPartitioned) {
    PeerTable peers(4);
    auto at = [](uint16_t port) { return net::PeerAddr::udp(SocketAddr::v4({127, 0, 0, 1}, port)); };
    for (uint16_t id = 1; id <= 5; ++id) peers.sessions.insert(id, SessionEntry{nullptr, at(id), PeerPathKind::Direct});
    net::RoutingTable routes(99);
    routes.learn_route(50, at(2), 2);  // the origin 50 is reached through peer 2
    ShardedMap<SocketAddr, uint8_t, SocketAddrHash> blocked(4);
    blocked.insert(SocketAddr::v4({127, 0, 0, 1}, 3), 1);
    peers.partitioned.partition(at(4));

    auto targets = relay_targets(peers, &routes, &blocked, 50, 1);
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets, std::vector<uint64_t>{5});

    PeerTable only_sender(4);
    only_sender.sessions.insert(1, SessionEntry{nullptr, at(1), PeerPathKind::Direct});
    EXPECT_TRUE(relay_targets(only_sender, &routes, &blocked, 50, 1).empty());
}

}  // namespace announce_announce_parts_test
}  // namespace zor::mesh
