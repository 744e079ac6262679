// The node's own announcement on a built node without peers: what a build
// carries, what the node folds for itself, versions, the stale check and
// pacing.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "capability/announcement.h"
#include "identity/entity.h"
#include "mesh/announce/announce.h"
#include "mesh/capability/capability_index.h"
#include "mesh/capability_state.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/rpc_state.h"
#include "../node_test_util.h"
#include "support/wait.h"

namespace zor::mesh {
namespace announce_own_announcement_test {

using capability::CapabilitySet;

std::set<std::string> texts(const capability::TagSet& tags) {
    std::set<std::string> out;
    for (const auto& t : tags) out.insert(t.to_text());
    return out;
}

CapabilitySet set_of(std::initializer_list<const char*> tags) {
    CapabilitySet s;
    for (const char* t : tags) s.tags.insert(*capability::Tag::parse(t));
    return s;
}

class OwnAnnouncementTest : public testing::NodeTest {
protected:
    std::shared_ptr<MeshNode> node(Duration min_interval = Duration::from_secs(10)) {
        auto cfg = loopback_config();
        cfg.min_reannounce_interval = min_interval;
        auto r = run(MeshNode::create(identity::EntityKeypair::generate(), std::move(cfg)));
        EXPECT_TRUE(r) << r.error().display();
        return *r;
    }
    static std::shared_ptr<const LastAnnouncement> last(const MeshNode& n) {
        return n.capabilities()->announce->last.load();
    }
    AnnounceOutcome announce(MeshNode& n, CapabilitySet s) {
        auto r = run(n.announce_capabilities(std::move(s)));
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r : AnnounceOutcome::NotSent;
    }
    AnnounceOutcome reannounce(MeshNode& n) {
        auto r = run(n.reannounce_capabilities(Duration::from_secs(300)));
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r : AnnounceOutcome::NotSent;
    }
};

TEST_F(OwnAnnouncementTest, BuildCarriesDerivedTagsAndTheNodeFoldsItsProtectedServices) {
    auto n = node();
    n->rpc()->rpc_services->serve("echo", ServiceAccess::Public);
    n->rpc()->rpc_services->serve("vault", ServiceAccess::SameOrg);
    capability::ToolDescriptor tool;
    tool.tool_id = "search";
    tool.name = "Search";
    tool.version = "1.0.0";
    n->capabilities()->announce->tools->publish(tool);

    EXPECT_EQ(announce(*n, set_of({"gpu", "zrpc:vault", "nat:open"})), AnnounceOutcome::Sent);
    auto l = last(*n);
    ASSERT_TRUE(l);
    const auto& a = l->record;
    EXPECT_EQ(a.node_id, n->node_id());
    EXPECT_EQ(a.hop_count, 0);
    EXPECT_EQ(a.ttl_secs, 300u);
    EXPECT_TRUE(a.allowed_nodes.empty() && a.allowed_subnets.empty() && a.allowed_groups.empty());
    EXPECT_EQ(a.verify(), capability::AnnouncementVerification::Verified);
    const auto t = texts(a.capabilities.tags);
    for (const char* want : {"gpu", "zrpc:echo", "ai-tool:search", "zor.reliable.stream_ack_ranges@1", "nat:unknown"}) {
        EXPECT_TRUE(t.contains(want)) << want;
    }
    EXPECT_FALSE(t.contains("zrpc:vault"));
    EXPECT_FALSE(t.contains("nat:open"));

    auto own = n->capabilities()->index->entry(n->node_id());
    ASSERT_TRUE(own);
    const std::set<std::string> folded(own->record.tags.begin(), own->record.tags.end());
    EXPECT_TRUE(folded.contains("zrpc:vault"));
    EXPECT_TRUE(folded.contains("zrpc:echo"));
    // The caller's set is kept as given; derived tags never reach it.
    EXPECT_EQ(texts(n->capabilities()->announce->current->tags), (std::set<std::string>{"gpu", "zrpc:vault", "nat:open"}));
}

TEST_F(OwnAnnouncementTest, VersionsStartAboveTheClockAndGrowWithEveryBuild) {
    const uint64_t before = wall_micros();
    auto n = node();
    EXPECT_EQ(announce(*n, set_of({"a"})), AnnounceOutcome::Sent);
    const uint64_t v1 = last(*n)->record.version;
    EXPECT_GT(v1, before);  // a restarted node's versions stay above its earlier ones
    EXPECT_EQ(reannounce(*n), AnnounceOutcome::Deferred);
    const uint64_t v2 = last(*n)->record.version;
    EXPECT_EQ(v2, v1 + 1);
    EXPECT_EQ(reannounce(*n), AnnounceOutcome::Deferred);
    EXPECT_EQ(last(*n)->record.version, v2 + 1);
    EXPECT_EQ(texts(last(*n)->record.capabilities.tags).count("a"), 1u);  // the stored set, re-announced
}

TEST_F(OwnAnnouncementTest, AServiceChangeMakesTheStoredBuildStaleAndTheNextSendAtOnce) {
    auto n = node();
    EXPECT_EQ(announce(*n, set_of({"a"})), AnnounceOutcome::Sent);
    const AnnounceContext ctx = AnnounceContext::of(*n);
    EXPECT_TRUE(prepare_announcement_broadcast(ctx, 0));
    n->rpc()->rpc_services->serve("late", ServiceAccess::Public);
    EXPECT_FALSE(prepare_announcement_broadcast(ctx, 0));
    // Inside the interval, yet sent: the build carries a newer service generation.
    EXPECT_EQ(reannounce(*n), AnnounceOutcome::Sent);
    EXPECT_TRUE(texts(last(*n)->record.capabilities.tags).contains("zrpc:late"));
}

TEST_F(OwnAnnouncementTest, DeferredBuildsGoOutAsOneBroadcastOfTheNewest) {
    auto n = node(Duration::from_millis(300));
    auto& st = *n->capabilities()->announce;
    EXPECT_EQ(announce(*n, set_of({"a"})), AnnounceOutcome::Sent);
    EXPECT_EQ(st.broadcasts.load(), 1u);
    // Both land inside the interval unless the machine stalls for 300 ms
    // between two calls; then the first of them is sent, which the counts
    // below still allow.
    const auto second = reannounce(*n);
    const auto third = reannounce(*n);
    ASSERT_TRUE(zor::testing::wait_until([&] {
        std::lock_guard lk(st.pacing_mu);
        return !st.pacing.deferred_pending;
    }));
    ASSERT_TRUE(zor::testing::wait_until([&] { return st.broadcasts.load() >= 2; }));
    if (second == AnnounceOutcome::Deferred && third == AnnounceOutcome::Deferred) {
        EXPECT_EQ(st.broadcasts.load(), 2u);
        std::lock_guard lk(st.pacing_mu);
        EXPECT_EQ(st.pacing.deferral_seq, 1u);
    }
}

TEST_F(OwnAnnouncementTest, ShutdownDuringTheDeferralSendsNothingMore) {
    auto n = node(Duration::from_secs(30));
    ASSERT_TRUE(n->start());
    EXPECT_EQ(announce(*n, set_of({"a"})), AnnounceOutcome::Sent);
    EXPECT_EQ(reannounce(*n), AnnounceOutcome::Deferred);
    run(n->shutdown());  // the deferred task ends at the stop signal, not after 30 s
    EXPECT_EQ(n->capabilities()->announce->broadcasts.load(), 1u);
}

}  // namespace announce_own_announcement_test
}  // namespace zor::mesh
