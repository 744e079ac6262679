#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "capability/capability_set.h"
#include "identity/test_keys.h"
#include "mesh/capability/capability_fold_handler.h"
#include "mesh/capability/capability_index.h"
#include "mesh/capability/fold_entry.h"
#include "mesh/capability/peer_tags.h"
#include "rt/runtime.h"

namespace zor::mesh {
namespace capability_capability_index_test {

using capability::CapabilityAnnouncement;
using capability::CapabilityFilter;
using capability::CapabilityFoldRecord;
using capability::CapabilityHardwareSummary;
using capability::CapabilitySet;
using capability::FoldInstant;
using capability::ScopeFilter;

constexpr uint64_t kSec = 1'000'000'000;

FoldInstant mono(uint64_t secs) { return FoldInstant{} + std::chrono::seconds(secs); }

// An index whose clocks the test sets.
struct Clocked {
    std::shared_ptr<FoldInstant> now = std::make_shared<FoldInstant>(mono(1000));
    std::shared_ptr<uint64_t> wall_us = std::make_shared<uint64_t>(1'700'000'000'000'000);
    std::shared_ptr<CapabilityIndex> index = std::make_shared<CapabilityIndex>(
        FoldClocks{[n = now] { return *n; }, [w = wall_us] { return *w; }});
};

CapabilityRecord rec(uint64_t origin, uint64_t seq, std::vector<std::string> tags,
                     std::optional<CapabilityHardwareSummary> hw = std::nullopt, uint64_t entry_id = 0,
                     std::optional<uint32_t> ttl = std::nullopt) {
    CapabilityRecord r;
    r.origin = origin;
    r.seq = seq;
    r.ttl_secs = ttl;
    r.payload.class_id = entry_id;
    r.payload.tags = std::move(tags);
    r.payload.hardware = std::move(hw);
    return r;
}

CapabilityHardwareSummary hw(std::optional<uint32_t> memory, std::optional<std::string> vendor = std::nullopt,
                             std::optional<uint32_t> vram = std::nullopt) {
    return CapabilityHardwareSummary{vendor, memory, vram, static_cast<uint8_t>(vendor ? 1 : 0)};
}

std::vector<uint64_t> keys_publishers(const CapabilityIndexTables::KeySet* s) {
    std::vector<uint64_t> out;
    if (s)
        for (const auto& k : *s) out.push_back(k.publisher);
    std::sort(out.begin(), out.end());
    return out;
}

// ---- the apply rule ----

TEST(CapabilityIndexApply, SequenceDecidesInsertReplaceOrReject) {
    Clocked c;
    auto& idx = *c.index;
    struct Step {
        uint64_t origin, seq;
        std::optional<ApplyOutcome> outcome;  // nullopt: ZeroSeq
    };
    const Step steps[] = {
        {7, 0, std::nullopt},               // refused before any lock
        {7, 5, ApplyOutcome::Inserted},     // new key
        {7, 5, ApplyOutcome::Rejected},     // same seq
        {7, 4, ApplyOutcome::Rejected},     // older
        {7, 6, ApplyOutcome::Replaced},     // newer
        {8, 1, ApplyOutcome::Inserted},     // another origin
    };
    for (const auto& s : steps) {
        auto r = idx.apply(rec(s.origin, s.seq, {"a"}));
        if (!s.outcome) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), "invalid generation 0 from publisher 7");
        } else {
            ASSERT_TRUE(r) << s.seq;
            EXPECT_EQ(*r, *s.outcome) << s.origin << "/" << s.seq;
        }
    }
    const auto st = idx.stats();
    EXPECT_EQ(st.live, 2u);
    EXPECT_EQ(st.inserted, 2u);
    EXPECT_EQ(st.replaced, 1u);
    EXPECT_EQ(st.rejected, 3u);
    // Inserts and the replacement moved the change counter; rejections did not.
    EXPECT_EQ(st.changes, 3u);
    EXPECT_EQ(idx.entry(7)->generation, 6u);
}

// One origin inventing entry ids stops at its quota: the new ids are
// refused and counted, while its held entries still take newer versions and
// other origins still insert.
TEST(CapabilityIndexApply, AnOriginHoldsAtMostItsQuotaOfEntries) {
    CapabilityIndex idx(FoldClocks::system(), std::chrono::seconds(3600), 3);
    for (uint64_t id = 1; id <= 5; ++id) {
        auto r = idx.apply(rec(7, 1, {"a"}, std::nullopt, id));
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, id <= 3 ? ApplyOutcome::Inserted : ApplyOutcome::Rejected) << id;
    }
    EXPECT_EQ(idx.entries_of(7).size(), 3u);
    EXPECT_EQ(idx.over_quota(), 2u);
    EXPECT_EQ(*idx.apply(rec(7, 2, {"b"}, std::nullopt, 2)), ApplyOutcome::Replaced);
    EXPECT_EQ(*idx.apply(rec(8, 1, {"a"}, std::nullopt, 9)), ApplyOutcome::Inserted);
    // A removed entry frees its place.
    ASSERT_TRUE(idx.remove_entry(7, 1));
    EXPECT_EQ(*idx.apply(rec(7, 1, {"a"}, std::nullopt, 4)), ApplyOutcome::Inserted);
    const auto st = idx.stats();
    EXPECT_EQ(st.live, 4u);
    EXPECT_EQ(st.rejected, 2u);
}

TEST(CapabilityIndexApply, ReplacementMovesTheKeyBetweenTagSets) {
    Clocked c;
    auto& idx = *c.index;
    ASSERT_TRUE(idx.apply(rec(1, 1, {"old", "shared"})));
    ASSERT_TRUE(idx.apply(rec(2, 1, {"shared"})));
    ASSERT_TRUE(idx.apply(rec(1, 2, {"new", "shared"})));
    const auto& tables = idx.parts().index->value;
    EXPECT_EQ(tables.with_tag("old"), nullptr);  // no entry carries it any more
    EXPECT_EQ(keys_publishers(tables.with_tag("new")), (std::vector<uint64_t>{1}));
    EXPECT_EQ(keys_publishers(tables.with_tag("shared")), (std::vector<uint64_t>{1, 2}));

    // Same index fields, other metadata: the index is left as it was.
    auto same = rec(1, 3, {"new", "shared"});
    same.payload.metadata = {{"k", "v"}};
    ASSERT_EQ(*idx.apply(same), ApplyOutcome::Replaced);
    EXPECT_EQ(tables.tag_count(), 2u);
    EXPECT_EQ(idx.entry(1)->record.metadata.size(), 1u);

    // A hardware change re-files the derived keys.
    ASSERT_TRUE(idx.apply(rec(1, 4, {"new", "shared"}, hw(8, "nvidia"))));
    EXPECT_EQ(keys_publishers(tables.with_capability("gpu:vendor:nvidia")), (std::vector<uint64_t>{1}));
    ASSERT_TRUE(idx.apply(rec(1, 5, {"new", "shared"}, hw(8, "amd"))));
    EXPECT_EQ(tables.with_capability("gpu:vendor:nvidia"), nullptr);
    EXPECT_EQ(keys_publishers(tables.with_capability("gpu:present")), (std::vector<uint64_t>{1}));
}

TEST(CapabilityIndexApply, IndexFieldComparison) {
    CapabilityFoldRecord a;
    a.tags = {"x", "y"};
    CapabilityFoldRecord b = a;
    EXPECT_TRUE(index_fields_equal(a, b));
    b.tags = {"y", "x"};  // order counts
    EXPECT_FALSE(index_fields_equal(a, b));
    b = a;
    b.region = "";  // present-and-empty differs from absent
    EXPECT_FALSE(index_fields_equal(a, b));
    b = a;
    b.hardware = CapabilityHardwareSummary{};
    EXPECT_FALSE(index_fields_equal(a, b));
    b = a;
    b.org_owned = true;  // not an index field
    EXPECT_TRUE(index_fields_equal(a, b));
}

// ---- search ----

class FindNodes : public ::testing::Test {
protected:
    void SetUp() override {
        // 10: two entries (two entry ids), tools t1 and t2 on different ones.
        ASSERT_TRUE(idx().apply(rec(10, 1, {"svc", "software.tool.0.tool_id=t1"}, std::nullopt, 0)));
        ASSERT_TRUE(idx().apply(rec(10, 1, {"svc", "software.tool.0.tool_id=t2"}, std::nullopt, 1)));
        // 20: svc+fast on one entry, an nvidia GPU, 32 GB memory, 24 GB VRAM.
        ASSERT_TRUE(idx().apply(rec(20, 1, {"svc", "fast", "software.model.0.id=llama"}, hw(32, "nvidia", 24))));
        // 30: fast only, no hardware summary.
        ASSERT_TRUE(idx().apply(rec(30, 1, {"fast"})));
        // 5: 8 GB memory, no GPU.
        ASSERT_TRUE(idx().apply(rec(5, 1, {"cpu"}, hw(8))));
    }
    CapabilityIndex& idx() { return *c.index; }
    Clocked c;
};

TEST_F(FindNodes, FiltersTable) {
    struct Case {
        const char* name;
        CapabilityFilter filter;
        std::vector<uint64_t> want;
    };
    auto f = [](auto&& fill) {
        CapabilityFilter x;
        fill(x);
        return x;
    };
    const Case cases[] = {
        {"empty filter: every origin once, ascending", {}, {5, 10, 20, 30}},
        {"one tag", f([](auto& x) { x.require_tags = {"svc"}; }), {10, 20}},
        {"two tags on one entry", f([](auto& x) { x.require_tags = {"svc", "fast"}; }), {20}},
        {"a tag nobody has", f([](auto& x) { x.require_tags = {"svc", "nope"}; }), {}},
        {"either of two tools", f([](auto& x) { x.require_tools = {"t1", "zz"}; }), {10}},
        {"a model", f([](auto& x) { x.require_models = {"llama"}; }), {20}},
        {"tag and tool group", f([](auto& x) { x.require_tags = {"fast"}; x.require_models = {"llama"}; }), {20}},
        {"gpu present", f([](auto& x) { x.require_gpu = true; }), {20}},
        {"vendor nvidia (code 1)", f([](auto& x) { x.gpu_vendor = capability::GpuVendor::Nvidia; }), {20}},
        {"vendor amd", f([](auto& x) { x.gpu_vendor = capability::GpuVendor::Amd; }), {}},
        {"min memory 0 keeps entries without hardware", f([](auto& x) { x.min_memory_gb = 0; }), {5, 10, 20, 30}},
        {"min memory 16 drops absent and smaller", f([](auto& x) { x.min_memory_gb = 16; }), {20}},
        {"min vram 1", f([](auto& x) { x.min_vram_gb = 1; }), {20}},
        {"context length alone matches like empty", f([](auto& x) { x.min_context_length = 100000; }), {5, 10, 20, 30}},
        {"modalities alone match like empty",
         f([](auto& x) { x.require_modalities = {capability::Modality::Image}; }),
         {5, 10, 20, 30}},
    };
    for (const auto& cs : cases) EXPECT_EQ(idx().find_nodes(cs.filter), cs.want) << cs.name;
}

TEST_F(FindNodes, OnlyIndexedQueriesAreCounted) {
    const auto before = idx().stats().queries;
    (void)idx().find_nodes({});
    EXPECT_EQ(idx().stats().queries, before);  // the match-all path
    CapabilityFilter f;
    f.require_tags = {"svc"};
    (void)idx().find_nodes(f);
    EXPECT_EQ(idx().stats().queries, before + 1);
}

TEST_F(FindNodes, ExpiredEntriesCountUntilSwept) {
    ASSERT_TRUE(idx().apply(rec(40, 1, {"short"}, std::nullopt, 0, 10)));
    CapabilityFilter f;
    f.require_tags = {"short"};
    *c.now = mono(2000);  // long past its 10 s
    EXPECT_EQ(idx().find_nodes(f), (std::vector<uint64_t>{40}));
    // The 10 s entry is due at 1010 s; the others have the default 60 s and
    // are due at 1060 s.
    EXPECT_EQ(idx().sweep_expired(mono(1059)), 1u);
    EXPECT_EQ(idx().sweep_expired(mono(1060)), 5u);
    EXPECT_TRUE(idx().find_nodes(f).empty());
    EXPECT_EQ(idx().stats().expired, 6u);
    EXPECT_EQ(idx().stats().live, 0u);
    EXPECT_EQ(idx().parts().index->value.tag_count(), 0u);  // the index follows the sweep
}

TEST_F(FindNodes, ScopedSearches) {
    ASSERT_TRUE(idx().apply(rec(50, 1, {"svc", "scope:subnet-local"})));
    ASSERT_TRUE(idx().apply(rec(60, 1, {"svc", "scope:tenant:a"})));
    ASSERT_TRUE(idx().apply(rec(61, 1, {"svc", "scope:tenant:b"})));
    ASSERT_TRUE(idx().apply(rec(62, 1, {"svc", "scope:region:eu"})));
    CapabilityFilter f;
    f.require_tags = {"svc"};
    const ScopeContext no_policy{20, {}};
    EXPECT_EQ(idx().find_nodes_scoped(f, ScopeFilter::any(), no_policy), (std::vector<uint64_t>{10, 20, 60, 61, 62}));
    EXPECT_EQ(idx().find_nodes_scoped(f, ScopeFilter::tenant("a"), no_policy), (std::vector<uint64_t>{10, 20, 60}));
    EXPECT_EQ(idx().find_nodes_scoped(f, ScopeFilter{ScopeFilter::Kind::GlobalOnly, {}}, no_policy),
              (std::vector<uint64_t>{10, 20}));
    const ScopeFilter same{ScopeFilter::Kind::SameSubnet, {}};
    // Without a subnet policy only the local node passes.
    EXPECT_EQ(idx().find_nodes_scoped(f, same, no_policy), (std::vector<uint64_t>{20}));
    // The subnet-local tag does not hide a peer the policy puts in our subnet.
    const ScopeContext policy{20, [](const std::vector<std::string>& tags) {
                                  return std::find(tags.begin(), tags.end(), "scope:subnet-local") != tags.end();
                              }};
    EXPECT_EQ(idx().find_nodes_scoped(f, same, policy), (std::vector<uint64_t>{20, 50}));
}

TEST_F(FindNodes, BestNodeScoresAndTies) {
    CapabilityRequirement req;
    req.filter.require_tags = {"fast"};
    EXPECT_EQ(idx().find_best_node(req), 20u);  // every weight 0: all score 1, the lowest id wins
    req.filter.require_tags = {"nope"};
    EXPECT_EQ(idx().find_best_node(req), std::nullopt);

    EXPECT_EQ(CapabilityRequirement::clamp_weight(3.5), 1.0f);
    EXPECT_EQ(CapabilityRequirement::clamp_weight(-2), 0.0f);
    EXPECT_EQ(CapabilityRequirement::clamp_weight(std::nan("")), 0.0f);
}

TEST(CapabilityRequirementScore, TermsAgainstHandComputedValues) {
    CapabilitySet big;
    capability::HardwareCapabilities h512;
    h512.memory_gb = 512;
    big.set_hardware(h512);
    CapabilitySet mid;
    capability::HardwareCapabilities h128;
    h128.memory_gb = 128;
    capability::GpuInfo gpu;
    gpu.vram_gb = 40;
    h128.gpu = gpu;
    mid.set_hardware(h128);
    capability::ModelCapability m1, m2;
    m1.model_id = "a";
    m1.tokens_per_sec = 500;
    m1.loaded = true;
    m2.model_id = "b";
    m2.tokens_per_sec = 2000;
    mid.replace_models({m1, m2});

    CapabilityRequirement req;
    req.prefer_more_memory = 1;
    EXPECT_FLOAT_EQ(req.score(big), 2.0f);  // 512 GB capped at 1
    EXPECT_FLOAT_EQ(req.score(mid), 1.5f);  // 128 / 256
    req = {};
    req.prefer_more_vram = 0.5f;
    req.prefer_faster_inference = 1;
    req.prefer_loaded_models = 1;
    // 1 + 0.5 * 40/80 + 1 * min(2000/1000, 1) + 1 * 1/2
    EXPECT_FLOAT_EQ(req.score(mid), 1.0f + 0.25f + 1.0f + 0.5f);
    EXPECT_FLOAT_EQ(req.score(big), 1.0f);  // no models, no GPU: nothing added
    req.filter.require_models = {"zzz"};
    EXPECT_FLOAT_EQ(req.score(mid), 0.0f);
}

// ---- ownership, retirement, signals ----

TEST(CapabilityIndexOwnership, RetractionByFloor) {
    Clocked c;
    auto& idx = *c.index;
    const auto member = identity::testing::keypair_a().entity_id();
    const uint64_t node = identity::derive_node_id(member);
    std::array<uint8_t, 32> org{};
    org[0] = 0xab;
    auto r = rec(node, 1, {"x"});
    r.payload.owner = capability::OwnerBinding{org, member.bytes, 4};
    r.payload.org_owned = true;
    ASSERT_TRUE(idx.apply(r));

    std::vector<CapabilityFoldEvent> events;
    idx.set_observer([&](CapabilityFoldEvent e) { events.push_back(std::move(e)); });
    std::array<uint8_t, 32> other_org{};
    EXPECT_EQ(idx.retract_ownership(org, member.bytes, 4), 0u);        // floor equal to the generation
    EXPECT_EQ(idx.retract_ownership(other_org, member.bytes, 9), 0u);  // another organisation
    const auto changes = idx.change_version();
    EXPECT_EQ(idx.retract_ownership(org, member.bytes, 5), 1u);
    EXPECT_FALSE(idx.entry(node)->record.org_owned);
    EXPECT_EQ(idx.change_version(), changes + 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, 5);
    EXPECT_EQ(events[0].name, "ownership-retracted");
    char subject[40];
    std::snprintf(subject, sizeof subject, "node:0x%llx", static_cast<unsigned long long>(node));
    EXPECT_EQ(events[0].subject, subject);
    EXPECT_EQ(events[0].message, "ownership retracted under org ab" + std::string(62, '0') + " at floor 5 (1 entries)");
    // Already retracted: nothing more to tell.
    EXPECT_EQ(idx.retract_ownership(org, member.bytes, 6), 0u);
    EXPECT_EQ(events.size(), 1u);
    // A member the fold never heard of.
    EXPECT_EQ(idx.retract_ownership(org, identity::testing::keypair_b().entity_id().bytes, 9), 0u);
}

TEST(CapabilityIndexSignals, AbsentEventsAndCoalescedWakeups) {
    Clocked c;
    auto& idx = *c.index;
    int calls = 0;
    idx.emit_fold_event(CapabilityFoldEvent{1, "x", "s", "m"});  // no observer: dropped
    idx.set_observer([&](CapabilityFoldEvent) { ++calls; });
    idx.emit_fold_event(std::nullopt);
    EXPECT_EQ(calls, 0);

    auto rt = rt::Runtime::create({.worker_threads = 1});
    auto feed = idx.subscribe_changes();
    const auto v0 = idx.change_version();
    idx.signal_fold_changed();
    idx.signal_fold_changed();
    EXPECT_TRUE(rt->block_on(feed.changed()));  // one wake for both
    EXPECT_FALSE(*feed.has_changed());
    EXPECT_EQ(idx.change_version(), v0 + 2);
}

TEST(CapabilityIndexRetire, FailedPeerEntriesLeaveTheFold) {
    Clocked c;
    auto& idx = *c.index;
    ASSERT_TRUE(idx.apply(rec(3, 1, {"svc"}, std::nullopt, 0)));
    ASSERT_TRUE(idx.apply(rec(3, 1, {"svc"}, std::nullopt, 1)));
    ASSERT_TRUE(idx.apply(rec(4, 1, {"svc"})));
    const auto changes = idx.change_version();
    EXPECT_EQ(idx.retire_publisher(3, mono(1000)), 2u);
    EXPECT_EQ(idx.retire_publisher(9, mono(1000)), 0u);
    CapabilityFilter f;
    f.require_tags = {"svc"};
    EXPECT_EQ(idx.find_nodes(f), (std::vector<uint64_t>{4}));
    EXPECT_EQ(idx.stats().live, 1u);
    EXPECT_EQ(idx.moved_count(), 2u);
    EXPECT_EQ(idx.retired_count(), 2u);
    EXPECT_EQ(idx.change_version(), changes + 1);
    // The sweep does not find retired entries in the live table.
    EXPECT_EQ(idx.sweep_expired(mono(5000)), 1u);
    // A later announcement takes its key back.
    ASSERT_EQ(*idx.apply(rec(3, 2, {"svc"})), ApplyOutcome::Inserted);
    EXPECT_EQ(idx.retired_count(), 1u);
    // Retired entries past their expiry go at the next move.
    ASSERT_TRUE(idx.apply(rec(4, 2, {"svc"})));
    EXPECT_EQ(idx.retire_publisher(4, mono(5000)), 1u);
    EXPECT_EQ(idx.retired_count(), 1u);
}

// ---- fold entries of announcements ----

CapabilityAnnouncement announcement(uint64_t node, std::vector<std::string> tags) {
    CapabilityAnnouncement a;
    a.node_id = node;
    a.version = 3;
    for (const auto& t : tags) a.capabilities.tags.insert(*capability::Tag::parse(t));
    return a;
}

TEST(CapabilityFoldEntryTest, RemainingTtlTable) {
    constexpr uint64_t now = 1'700'000'000 * kSec;
    struct Case {
        uint8_t hops;
        uint32_t ttl;
        int64_t age_secs;  // negative: in the future
        uint32_t want;
    };
    const Case cases[] = {
        {2, 300, 100, 230}, {2, 300, 400, 0}, {2, 300, -10, 300}, {0, 300, 1000, 300},
        {1, 300, 30, 300},  {1, 300, 31, 299}, {1, 10, 41, 0},
    };
    for (const auto& cs : cases) {
        auto a = announcement(1, {});
        a.hop_count = cs.hops;
        a.ttl_secs = cs.ttl;
        a.timestamp_ns = static_cast<uint64_t>(static_cast<int64_t>(now) - cs.age_secs * static_cast<int64_t>(kSec));
        EXPECT_EQ(capability_fold_entry(a, std::nullopt, now).remaining_ttl, cs.want)
            << int(cs.hops) << " " << cs.ttl << " " << cs.age_secs;
    }
    // A clock before the epoch reads as age 0.
    auto a = announcement(1, {});
    a.hop_count = 3;
    a.timestamp_ns = now;
    EXPECT_EQ(capability_fold_entry(a, std::nullopt, 0).remaining_ttl, a.ttl_secs);
}

TEST(CapabilityFoldEntryTest, FieldsFromTheAnnouncement) {
    auto a = announcement(9, {"plain"});
    a.version = 0;
    a.timestamp_ns = 1'999'999;
    capability::HardwareCapabilities h;
    h.memory_gb = 64;
    capability::GpuInfo g;
    g.vendor = capability::GpuVendor::Amd;
    g.vram_gb = 24;
    h.gpu = g;
    a.capabilities.set_hardware(h);
    a.capabilities.metadata["tool::x::description"] = "d";
    a.reflex_addr = SocketAddr::v4({10, 0, 0, 1}, 9);
    a.allowed_nodes = {4, 5};
    const auto e = capability_fold_entry(a, std::nullopt, 0);
    const auto r = e.to_record();
    EXPECT_EQ(r.origin, 9u);
    EXPECT_EQ(r.seq, 1u);
    ASSERT_TRUE(r.payload.announced);
    EXPECT_EQ(r.payload.announced->reflex_addr, a.reflex_addr);
    EXPECT_EQ(r.payload.announced->allowed_nodes, a.allowed_nodes);
    EXPECT_EQ(r.payload.announced->timestamp_us, 1999u);
    EXPECT_EQ(e.version, 1u);
    EXPECT_EQ(e.timestamp_us, 1999u);
    ASSERT_TRUE(e.hardware);
    EXPECT_EQ(e.hardware->gpu_vendor, "amd");
    EXPECT_EQ(e.hardware->memory_gb, 64u);
    EXPECT_EQ(e.hardware->vram_gb, 24u);
    EXPECT_EQ(e.hardware->gpu_count, 1);
    EXPECT_EQ(e.metadata, (std::vector<std::pair<std::string, std::string>>{{"tool::x::description", "d"}}));
    EXPECT_EQ(e.tag_texts.size(), a.capabilities.tags.size());
    // No GPU and no memory figure: no summary.
    EXPECT_FALSE(capability_fold_entry(announcement(9, {"plain"}), std::nullopt, 0).hardware);
}

TEST(CapabilityFoldEntryTest, RegionIsTheFirstRegionTagInTextOrder) {
    auto a = announcement(9, {"scope:region:eu", "scope:region:us"});
    const auto e = capability_fold_entry(a, std::nullopt, 0);
    // The set's order decides; whichever text comes first in the entry wins.
    const bool eu_first = std::find(e.tag_texts.begin(), e.tag_texts.end(), "scope:region:eu") <
                          std::find(e.tag_texts.begin(), e.tag_texts.end(), "scope:region:us");
    EXPECT_EQ(e.region, eu_first ? "eu" : "us");
    EXPECT_EQ(capability_fold_entry(announcement(9, {"scope:region:"}), std::nullopt, 0).region, "");
    EXPECT_FALSE(capability_fold_entry(announcement(9, {"x"}), std::nullopt, 0).region);
}

TEST(ApplyCapabilityAnnouncement, FoldsUnderTheNodeIdWithVersionZeroAsOne) {
    Clocked c;
    auto a = announcement(77, {"zrpc:svc", "zor.reliable.stream_ack_ranges@1"});
    a.version = 0;
    EXPECT_EQ(apply_capability_announcement(*c.index, a, true), ApplyOutcome::Inserted);
    EXPECT_EQ(apply_capability_announcement(*c.index, a, true), ApplyOutcome::Rejected);  // a duplicate
    EXPECT_EQ(c.index->entry(77)->generation, 1u);
    CapabilityFilter f;
    f.require_tags = {"zrpc:svc"};
    EXPECT_EQ(c.index->find_nodes(f), (std::vector<uint64_t>{77}));
    EXPECT_TRUE(peer_advertises_ack_ranges(*c.index, 77));
    EXPECT_FALSE(peer_advertises_ack_ranges(*c.index, 78));
    // An owner certificate is not taken on an announcement's word.
    EXPECT_FALSE(c.index->entry(77)->record.org_owned);
}

TEST(AnnouncementSignatureCheck, OnlyAVerifyingSignatureIsValid) {
    const auto kp = identity::testing::keypair_a();
    auto a = announcement(identity::derive_node_id(kp.entity_id()), {"zrpc:svc"});
    a.entity_id = kp.entity_id();
    EXPECT_FALSE(announcement_signature_valid(a));  // unsigned
    a.sign(kp);
    EXPECT_TRUE(announcement_signature_valid(a));
    a.hop_count = 4;  // not signed: a relay may raise it
    EXPECT_TRUE(announcement_signature_valid(a));
    auto changed = a;
    changed.capabilities.tags.insert(*capability::Tag::parse("extra"));
    EXPECT_FALSE(announcement_signature_valid(changed));
    auto other = a;
    other.entity_id = identity::testing::keypair_b().entity_id();
    EXPECT_FALSE(announcement_signature_valid(other));
}

// ---- kind-1 records through the fold registry's handler ----

std::vector<uint8_t> signed_record(const identity::EntityKeypair& kp, uint64_t seq, const CapabilityFoldRecord& p,
                                   std::optional<uint32_t> ttl = 120) {
    identity::FoldEnvelopeHeader h{identity::kFoldKindCapability, 0, identity::derive_node_id(kp.entity_id()), seq,
                                   1'000, ttl, 0};
    return identity::encode_signed_fold_envelope<CapabilityCodec>(h, p, kp);
}

TEST(CapabilityFoldHandler, ChecksThenFolds) {
    Clocked c;
    auto handler = make_capability_fold_handler(c.index);
    const auto kp = identity::testing::keypair_a();
    const auto id = kp.entity_id();
    CapabilityFoldRecord p;
    p.class_id = 4;
    p.tags = {"svc"};
    p.region = "eu";
    p.hardware = CapabilityHardwareSummary{"nvidia", 16, 24, 1};
    p.org_owned = true;  // never taken from the wire

    auto ok = handler->ingest(signed_record(kp, 2, p), id);
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(*ok, static_cast<uint8_t>(ApplyOutcome::Inserted));
    const auto e = c.index->entry(identity::derive_node_id(id), 4);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->record.hardware, p.hardware);
    EXPECT_EQ(e->record.region, "eu");
    EXPECT_FALSE(e->record.org_owned);
    EXPECT_EQ(e->expires_at, mono(1000 + 120));

    EXPECT_EQ(*handler->ingest(signed_record(kp, 2, p), id), static_cast<uint8_t>(ApplyOutcome::Rejected));
    auto zero = handler->ingest(signed_record(kp, 0, p), id);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind, identity::FoldIngestError::Kind::ApplyRejected);
    EXPECT_EQ(zero.error().reason,
              "invalid generation 0 from publisher " + std::to_string(identity::derive_node_id(id)));

    // Signed by A, claimed as B's.
    auto wrong = handler->ingest(signed_record(kp, 3, p), identity::testing::keypair_b().entity_id());
    ASSERT_FALSE(wrong);
    // A changed tag after signing.
    auto bytes = signed_record(kp, 3, p);
    auto pos = std::search(bytes.begin(), bytes.end(), std::begin("svc"), std::end("svc") - 1);
    ASSERT_NE(pos, bytes.end());
    *pos = 'S';
    auto tampered = handler->ingest(bytes, id);
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error().kind, identity::FoldIngestError::Kind::SignatureInvalid);
    EXPECT_EQ(handler->stats()->applied, 2u);
    EXPECT_EQ(handler->stats()->refused, 3u);
}

TEST(CapabilityCodecTest, RoundTripAndTruncation) {
    CapabilityFoldRecord p;
    p.class_id = 300;
    p.state = 2;
    p.tags = {"a", "b"};
    p.hardware = CapabilityHardwareSummary{std::nullopt, 7, std::nullopt, 0};
    std::vector<uint8_t> out;
    CompactWriter w(out);
    CapabilityCodec::encode(p, w);
    // 300 as a varint, two tags, no region, class 2, a summary: no vendor,
    // memory 7, no VRAM, count 0.
    EXPECT_EQ(hex_encode(out), "ac0202016101620002010001070000");
    CompactReader r(out);
    auto back = CapabilityCodec::decode(r);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, p);
    for (size_t n = 0; n < out.size(); ++n) {
        CompactReader cut(std::span<const uint8_t>(out.data(), n));
        EXPECT_FALSE(CapabilityCodec::decode(cut)) << n;
    }
    // A tag count far beyond the bytes reserves nothing and fails.
    const std::vector<uint8_t> huge = {0x00, 0xff, 0xff, 0xff, 0xff, 0x0f};
    CompactReader hr(huge);
    EXPECT_FALSE(CapabilityCodec::decode(hr));
}

}  // namespace capability_capability_index_test
}  // namespace zor::mesh
