// A signed capability announcement crossing a line of nodes over real UDP
// on 127.0.0.1: sessions A-B and B-C only. A announces a zrpc service and a
// tool; B folds it and relays it with hop count 1; C finds A, learns the
// route to A through B, lists A's tool, and a watch started beforehand sees
// it added. A second announcement inside the pacing interval is deferred and
// followed by one broadcast of the newer build; a node D that B connects to
// later learns A from B's replay; a copy changed on the way is dropped.
// Every step waits on its condition with a deadline.
// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in some coroutines of this file (a known false positive: both sides
// are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "capability/filter.h"
#include "identity/entity.h"
#include "mesh/announce/announce.h"
#include "mesh/announce/intake_tables.h"
#include "mesh/capability/capability_index.h"
#include "mesh/capability/tools.h"
#include "mesh/capability_state.h"
#include "mesh/dispatch/announce.h"
#include "mesh/lifecycle.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/rpc_state.h"
#include "mesh/transport.h"
#include "net/router.h"
#include "net/routing_table.h"
#include "rt/time.h"
#include "../road_nodes.h"
#include "support/wait.h"

namespace zor::mesh {
namespace announce_capability_road_test {

using zor::testing::wait_until;

// Long enough that two announcements made back to back fall inside it even
// on a loaded machine; the deferred broadcast follows it.
constexpr Duration kPacing = Duration::from_secs(5);

class CapabilityRoadTest : public testing::RoadTest {
protected:
    std::shared_ptr<MeshNode> make() {
        return make_node([](MeshNodeConfig& cfg) {
            cfg.heartbeat_interval = Duration::from_millis(100);
            cfg.min_reannounce_interval = kPacing;
        });
    }
    static std::vector<uint64_t> find_svc(const MeshNode& n) {
        capability::CapabilityFilter f;
        f.require_tags = {"zrpc:svc"};
        return n.capabilities()->index->find_nodes(f);
    }
};

TEST_F(CapabilityRoadTest, AnnouncementCrossesALineOfNodes) {
    auto a = make();
    auto b = make();
    auto c = make();
    ASSERT_TRUE(a && b && c);
    link(a, b);
    link(c, b);
    // A's registries are filled before start, so the change loop has
    // nothing to answer.
    a->rpc()->rpc_services->serve("svc", ServiceAccess::Public);
    capability::ToolDescriptor tool;
    tool.tool_id = "search";
    tool.name = "Search";
    tool.version = "1.0.0";
    a->capabilities()->announce->tools->publish(tool);
    for (auto& n : {a, b, c}) ASSERT_TRUE(n->start());

    auto watch = watch_tools(c->capabilities()->index, c->lifecycle()->scope());
    ASSERT_TRUE(watch) << watch.error();

    auto first = run(a->announce_capabilities(capability::CapabilitySet{}));
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(*first, AnnounceOutcome::Sent);
    const auto sent = a->capabilities()->announce->last.load()->record;
    std::set<std::string> sent_tags;
    for (const auto& t : sent.capabilities.tags) sent_tags.insert(t.to_text());
    EXPECT_TRUE(sent_tags.contains("zor.reliable.stream_ack_ranges@1"));

    // A second build right away, inside the pacing interval: deferred; one
    // broadcast of this newer build follows once the interval has passed.
    capability::CapabilitySet newer;
    newer.tags.insert(*capability::Tag::parse("fresh"));
    auto second = run(a->announce_capabilities(std::move(newer)));
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(*second, AnnounceOutcome::Deferred);
    const uint64_t newest = a->capabilities()->announce->last.load()->record.version;

    // B folds it and keeps the copy it relays, hop count 1.
    ASSERT_TRUE(wait_until([&] { return b->capabilities()->relayed_announcements->get(a->node_id()).has_value(); }));
    EXPECT_EQ(b->capabilities()->relayed_announcements->get(a->node_id())->announcement.hop_count, 1);

    // C finds A, through B at metric 3.
    ASSERT_TRUE(wait_until([&] { return find_svc(*c) == std::vector<uint64_t>{a->node_id()}; }));
    auto view = c->transport()->router->routes()->view(a->node_id());
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->entry.learned_route);
    EXPECT_EQ(view->entry.learned_route->hops, 3);
    EXPECT_EQ(view->entry.learned_route->origin, std::optional<uint64_t>(b->node_id()));
    EXPECT_EQ(view->entry.learned_route->next_hop, net::PeerAddr::udp(b->local_addr()));
    EXPECT_EQ(c->transport()->router->routes()->lookup(a->node_id()), net::PeerAddr::udp(b->local_addr()));

    auto rows = list_tools(*c->capabilities()->index);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].tool_id, "search");
    EXPECT_EQ((*rows)[0].node_count, 1u);
    auto change = run(rt::timeout(Duration::from_secs(30), watch->next()));
    ASSERT_TRUE(change && *change);
    EXPECT_EQ((*change)->kind, ToolListChange::Kind::Added);
    EXPECT_EQ((*change)->descriptor.tool_id, "search");

    // The deferred broadcast carries the newer build, once.
    ASSERT_TRUE(wait_until([&] {
        auto tags = c->capabilities()->index->node_tags(a->node_id());
        return tags && std::find(tags->begin(), tags->end(), "fresh") != tags->end();
    }));
    ASSERT_TRUE(wait_until([&] { return a->capabilities()->announce->broadcasts.load() >= 2; }));
    EXPECT_EQ(a->capabilities()->announce->broadcasts.load(), 2u);
    EXPECT_EQ(c->capabilities()->relayed_announcements->get(a->node_id())->announcement.version, newest);

    // D, connected to B later, learns A from B's replay.
    auto d = make();
    ASSERT_TRUE(d);
    link(b, d);
    ASSERT_TRUE(d->start());
    ASSERT_TRUE(wait_until([&] { return find_svc(*d) == std::vector<uint64_t>{a->node_id()}; }));
    EXPECT_EQ(d->transport()->router->routes()->lookup(a->node_id()), net::PeerAddr::udp(b->local_addr()));

    // A copy whose tags changed on the way no longer carries A's signature.
    auto tampered = b->capabilities()->relayed_announcements->get(a->node_id())->announcement;
    tampered.version += 100;  // not a copy C has seen
    tampered.capabilities.tags.insert(*capability::Tag::parse("forged"));
    const uint64_t bad_before = c->capabilities()->announce_counters->get(AnnounceDrop::BadSignature);
    EXPECT_EQ(take_announcement(*AnnounceIntake::of(*c), b->node_id(), tampered.serialize(), monotonic_nanos()),
              IntakeResult::Dropped);
    EXPECT_EQ(c->capabilities()->announce_counters->get(AnnounceDrop::BadSignature), bad_before + 1);
    auto tags = c->capabilities()->index->node_tags(a->node_id());
    ASSERT_TRUE(tags);
    EXPECT_EQ(std::find(tags->begin(), tags->end(), "forged"), tags->end());

    watch->stop();
    for (auto& n : {a, b, c, d}) run(n->shutdown());
}

}  // namespace announce_capability_road_test
}  // namespace zor::mesh
