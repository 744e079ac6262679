// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in some coroutines of this file (a known false positive: both sides
// are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "capability/capability_set.h"
#include "mesh/capability/capability_index.h"
#include "mesh/capability/fold_entry.h"
#include "mesh/capability/tools.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "support/wait.h"

namespace zor::mesh {
namespace capability_tools_test {

using capability::CapabilityAnnouncement;
using capability::ToolCapability;
using capability::ToolDescriptor;

ToolCapability tool(std::string id, std::string version = "1.0.0") {
    ToolCapability t;
    t.tool_id = id;
    t.name = id + "-name";
    t.version = std::move(version);
    return t;
}

// Folds node `node`'s announcement (version `v`) publishing `tools` with
// `metadata`.
void publish(CapabilityIndex& idx, uint64_t node, uint64_t v, std::vector<ToolCapability> tools,
             std::map<std::string, std::string> metadata = {}, std::vector<std::string> extra = {}) {
    CapabilityAnnouncement a;
    a.node_id = node;
    a.version = v;
    a.capabilities.set_tools(tools);
    for (auto& [k, val] : metadata) a.capabilities.metadata[k] = val;
    for (const auto& t : extra) a.capabilities.tags.insert(*capability::Tag::parse(t));
    ASSERT_EQ(apply_capability_announcement(idx, a, false).value_or(ApplyOutcome::Rejected) != ApplyOutcome::Rejected,
              true);
}

TEST(ListTools, RowsCountsAndMetadata) {
    CapabilityIndex idx;
    publish(idx, 1, 1, {tool("search"), tool("calc", "1.9.0"), tool("calc", "1.10.0")},
            {{"tool::search::streaming", "true"},
             {"tool::search::tags", " web , ,\xe3\x80\x80search\xc2\xa0,,"},
             {"tool::calc::streaming", "1"},
             {"tool::calc::description", "adds"},
             {"tool::calc::pricing_terms", "free"}});
    publish(idx, 2, 1, {tool("search"), tool("search")});  // the same row twice on one node
    auto rows = list_tools(idx);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    // Byte order: "1.10.0" before "1.9.0".
    EXPECT_EQ((*rows)[0].tool_id, "calc");
    EXPECT_EQ((*rows)[0].version, "1.10.0");
    EXPECT_EQ((*rows)[1].version, "1.9.0");
    EXPECT_TRUE((*rows)[0].streaming);
    EXPECT_EQ((*rows)[0].description, "adds");
    EXPECT_EQ((*rows)[0].pricing_terms, "free");
    EXPECT_EQ((*rows)[0].node_count, 1u);
    const auto& search = (*rows)[2];
    EXPECT_EQ(search.tool_id, "search");
    EXPECT_EQ(search.node_count, 2u);
    EXPECT_EQ(search.tags, (std::vector<std::string>{"web", "search"}));  // Unicode spaces trimmed
    // Whichever node was visited last gave the row's fields; node 2 has no
    // streaming entry, node 1's holds "true": false either way.
    EXPECT_FALSE(search.streaming);
}

TEST(ListTools, MatcherAndRefusal) {
    CapabilityIndex idx;
    publish(idx, 1, 1, {tool("a")}, {}, {"team:red"});
    publish(idx, 2, 1, {tool("a")}, {}, {"team:blue"});
    capability::TagMatcher red{capability::TagMatcher::Exact{"team:red"}};
    auto rows = list_tools(idx, red);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].node_count, 1u);
    capability::TagMatcher rx{capability::TagMatcher::Regex{"^a.*"}};
    auto refused = list_tools(idx, rx);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "MeshNode::list_tools given a matcher this binary can't evaluate: ^a.*");
    CapabilityIndex empty;
    EXPECT_EQ(tools_json(*list_tools(empty)), "[]");
}

TEST(ToolJson, ListingAndChangeForms) {
    ToolDescriptor d;
    d.tool_id = "t";
    d.name = "n";
    d.version = "1.0.0";
    d.input_schema = "{\"type\":\"object\"}";
    d.requires_ = {"gpu"};
    d.estimated_time_ms = 5;
    d.stateless = true;
    d.tags = {"x"};
    d.node_count = 2;
    EXPECT_EQ(tools_json({d}),
              R"([{"tool_id":"t","name":"n","version":"1.0.0","description":null,)"
              R"("input_schema":"{\"type\":\"object\"}","output_schema":null,"requires":["gpu"],)"
              R"("estimated_time_ms":5,"stateless":true,"streaming":false,"tags":["x"],"node_count":2}])");
    d.pricing_terms = "p";
    ToolListChange c{ToolListChange::Kind::NodeCountChanged, d, 1};
    EXPECT_EQ(c.to_json(),
              R"({"descriptor":{"description":null,"estimated_time_ms":5,"input_schema":"{\"type\":\"object\"}",)"
              R"("name":"n","node_count":2,"output_schema":null,"pricing_terms":"p","requires":["gpu"],)"
              R"("stateless":true,"streaming":false,"tags":["x"],"tool_id":"t","version":"1.0.0"},)"
              R"("prev_node_count":1,"type":"node_count_changed"})");
    ToolListChange added{ToolListChange::Kind::Removed, d, 0};
    EXPECT_EQ(added.to_json().find("prev_node_count"), std::string::npos);
    EXPECT_NE(added.to_json().find(R"("type":"removed")"), std::string::npos);
}

// ---- the watch ----

class ToolWatchTest : public ::testing::Test {
protected:
    std::shared_ptr<rt::Runtime> rt = rt::Runtime::create({.worker_threads = 2});
    std::shared_ptr<CapabilityIndex> idx = std::make_shared<CapabilityIndex>();
    std::optional<rt::TaskScope> scope{std::in_place, rt->executor()};

    void TearDown() override { scope->abort_all(); }

    ToolListChange next(const ToolWatch& w) {
        auto c = rt->block_on(rt::timeout(std::chrono::seconds(30), w.next()));
        EXPECT_TRUE(c && *c) << "no change arrived";
        return c && *c ? std::move(**c) : ToolListChange{};
    }
};

TEST_F(ToolWatchTest, ReportsTheDifferencesOfEachChange) {
    publish(*idx, 1, 1, {tool("a"), tool("b")});
    auto w = watch_tools(idx, *scope);
    ASSERT_TRUE(w);
    // A fold change that touches no tool sends nothing; the next real one
    // is the first thing read.
    ASSERT_TRUE(idx->apply(CapabilityRecord{9, 1, std::nullopt, {}}));
    publish(*idx, 2, 1, {tool("a")});
    auto c = next(*w);
    EXPECT_EQ(c.kind, ToolListChange::Kind::NodeCountChanged);
    EXPECT_EQ(c.descriptor.tool_id, "a");
    EXPECT_EQ(c.descriptor.node_count, 2u);
    EXPECT_EQ(c.prev_node_count, 1u);

    // Node 1 moves "b" to a new version: added first, then removed.
    publish(*idx, 1, 2, {tool("a"), tool("b", "2.0.0")});
    c = next(*w);
    EXPECT_EQ(c.kind, ToolListChange::Kind::Added);
    EXPECT_EQ(c.descriptor.version, "2.0.0");
    c = next(*w);
    EXPECT_EQ(c.kind, ToolListChange::Kind::Removed);
    EXPECT_EQ(c.descriptor.version, "1.0.0");
    EXPECT_EQ(c.descriptor.node_count, 1u);  // as last listed

    // Only a description changes: nothing. Then a real change shows next.
    publish(*idx, 2, 2, {tool("a")}, {{"tool::a::description", "new"}});
    publish(*idx, 3, 1, {tool("c")});
    c = next(*w);
    EXPECT_EQ(c.kind, ToolListChange::Kind::Added);
    EXPECT_EQ(c.descriptor.tool_id, "c");
}

TEST_F(ToolWatchTest, EndsWhenTheScopeStopsOrTheWatchIsDropped) {
    auto w = watch_tools(idx, *scope);
    ASSERT_TRUE(w);
    // Dropping a watch on an idle fold ends its task without a fold change.
    {
        auto dropped = watch_tools(idx, *scope);
        ASSERT_TRUE(dropped);
        EXPECT_EQ(scope->running(), 2u);
    }
    EXPECT_TRUE(testing::wait_until([&] { return scope->running() == 1; }));
    // The node's stop: the stream ends (nothing queued) and the task is gone.
    scope->token().cancel();
    auto end = rt->block_on(rt::timeout(std::chrono::seconds(30), w->next()));
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    EXPECT_TRUE(testing::wait_until([&] { return scope->running() == 0; }));
}

TEST_F(ToolWatchTest, RefusesAZeroInterval) {
    auto w = watch_tools(idx, *scope, std::nullopt, std::chrono::nanoseconds(0));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "`period` must be non-zero.");
}

TEST_F(ToolWatchTest, WatchHoldsTheFoldNotMore) {
    auto w = watch_tools(idx, *scope);
    ASSERT_TRUE(w);
    std::weak_ptr<CapabilityIndex> weak = idx;
    idx.reset();
    // The watch keeps the fold alive while it runs.
    EXPECT_FALSE(weak.expired());
    w->stop();
    auto end = rt->block_on(rt::timeout(std::chrono::seconds(30), w->next()));
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
}

}  // namespace capability_tools_test
}  // namespace zor::mesh
