#include "channel/roster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

namespace zor::channel {
namespace roster_test {

ChannelKey key(std::string_view name) { return ChannelKey(ChannelName::make(name).value()); }

std::multiset<uint64_t> as_set(const std::vector<uint64_t>& v) { return {v.begin(), v.end()}; }

TEST(SubscriberRoster, DirectSubscribersAndRoundRobinGroup) {
  SubscriberRoster roster;
  auto k = key("jobs");
  roster.add(k, 1);
  roster.add(k, 2);
  for (uint64_t n : {3, 4, 5}) roster.add(k, n, "w");
  for (uint64_t pick : {3, 4, 5, 3}) {
    auto targets = roster.publish_targets(k);
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_EQ(as_set({targets[0], targets[1]}), as_set({1, 2}));  // direct first
    EXPECT_EQ(targets[2], pick);
  }
}

TEST(SubscriberRoster, MovesBetweenPlaces) {
  SubscriberRoster roster;
  auto k = key("jobs");
  for (uint64_t n : {3, 4, 5}) roster.add(k, n, "w");
  roster.add(k, 3, "w");  // no change
  EXPECT_EQ(as_set(roster.publish_targets(k)), as_set({3}));  // w turn 0
  roster.add(k, 3, "v");  // 5 takes 3's place in w
  // w is now [5, 4]: turn 1 picks 4; v picks 3.
  EXPECT_EQ(as_set(roster.publish_targets(k)), as_set({4, 3}));
  EXPECT_EQ(as_set(roster.publish_targets(k)), as_set({5, 3}));
  roster.add(k, 3);  // into direct; v disappears
  EXPECT_EQ(as_set(roster.publish_targets(k)), as_set({3, 4}));
  EXPECT_EQ(roster.channels_of(3).size(), 1u);
}

TEST(SubscriberRoster, EmptyGroupsChannelsAndNodesDisappear) {
  SubscriberRoster roster;
  auto k = key("jobs");
  roster.add(k, 7, "solo");
  roster.add(k, 8);
  roster.remove(k, 7);
  EXPECT_EQ(roster.publish_targets(k), std::vector<uint64_t>{8});
  EXPECT_EQ(roster.node_count(), 1u);
  // The group is gone: a new member of "solo" starts a fresh group.
  roster.add(k, 9, "solo");
  EXPECT_EQ(as_set(roster.publish_targets(k)), as_set({8, 9}));
  roster.remove(k, 9);
  roster.remove(k, 8);
  EXPECT_FALSE(roster.has_channel(k));
  EXPECT_EQ(roster.channel_count(), 0u);
  EXPECT_EQ(roster.node_count(), 0u);
}

TEST(SubscriberRoster, RemoveNodeLeavesNoTrace) {
  SubscriberRoster roster;
  auto a = key("a");
  auto b = key("b");
  auto c = key("c");
  roster.add(a, 1);
  roster.add(b, 1, "g");
  roster.add(c, 1);
  roster.add(c, 2);
  auto keys = roster.remove_node(1);
  std::set<std::string_view> names;
  for (const auto& k : keys) names.insert(k.name());
  EXPECT_EQ(names, (std::set<std::string_view>{"a", "b", "c"}));
  EXPECT_FALSE(roster.has_channel(a));
  EXPECT_FALSE(roster.has_channel(b));
  EXPECT_EQ(roster.publish_targets(c), std::vector<uint64_t>{2});
  EXPECT_TRUE(roster.channels_of(1).empty());
  EXPECT_TRUE(roster.remove_node(1).empty());
}

TEST(SubscriberRoster, NonMembersAndUnknownChannelsAreNoOps) {
  SubscriberRoster roster;
  auto k = key("jobs");
  roster.remove(k, 1);
  EXPECT_TRUE(roster.publish_targets(k).empty());
  roster.add(k, 1);
  roster.remove(k, 2);
  roster.remove(key("other"), 1);
  EXPECT_EQ(roster.publish_targets(k), std::vector<uint64_t>{1});
  EXPECT_EQ(roster.node_count(), 1u);
}

TEST(SubscriberRoster, ManyTargetsAreDeduplicated) {
  // 40 direct subscribers and two groups: the first pick is checked against
  // the result linearly, the second through the index built at 41 ids.
  SubscriberRoster roster;
  auto k = key("wide");
  for (uint64_t n = 1; n <= 40; ++n) roster.add(k, n);
  roster.add(k, 100, "g1");
  roster.add(k, 200, "g2");
  auto t = roster.publish_targets(k);
  EXPECT_EQ(t.size(), 42u);
  EXPECT_EQ(as_set(t).size(), 42u);
  EXPECT_TRUE(std::count(t.begin(), t.end(), 100) == 1 && std::count(t.begin(), t.end(), 200) == 1);
}

TEST(SubscriberRoster, ConcurrentPublishesSpreadOverTheGroup) {
  SubscriberRoster roster;
  auto k = key("work");
  for (uint64_t n = 1; n <= 4; ++n) roster.add(k, n, "w");
  std::vector<std::thread> threads;
  std::array<std::atomic<int>, 5> hits{};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) hits[roster.publish_targets(k).at(0)].fetch_add(1);
    });
  }
  for (auto& th : threads) th.join();
  // Every call advances the group by exactly one.
  for (uint64_t n = 1; n <= 4; ++n) EXPECT_EQ(hits[n].load(), 1000) << n;
}

TEST(SubscriberRoster, ConcurrentAddRemoveKeepsInvariants) {
  SubscriberRoster roster;
  auto k = key("churn");
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const uint64_t node = t * 10 + static_cast<uint64_t>(i % 3);
        roster.add(k, node, (i % 2) ? std::optional<std::string_view>("g") : std::nullopt);
        (void)roster.publish_targets(k);
        roster.remove(k, node);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(roster.has_channel(k));
  EXPECT_EQ(roster.node_count(), 0u);
}

}  // namespace roster_test
}  // namespace zor::channel
