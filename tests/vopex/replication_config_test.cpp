#include "vopex/replication_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zor::vopex {
namespace replication_config_test {

using Kind = ReplicationConfigError::Kind;

// The message of the first failing rule, or "" when the configuration passes.
std::string verdict(const ReplicationConfig& c) {
  auto r = c.validate();
  return r ? std::string() : r.error().display();
}

ReplicationConfig pinned(std::vector<NodeId> nodes) {
  ReplicationConfig c;
  c.placement = PinnedPlacement{std::move(nodes)};
  return c;
}

TEST(ReplicationConfig, DefaultsPass) {
  ReplicationConfig c;
  EXPECT_EQ(c.factor, 3);
  EXPECT_EQ(c.heartbeat_ms, 500u);
  EXPECT_TRUE(std::holds_alternative<StandardPlacement>(c.placement));
  EXPECT_EQ(c.on_under_capacity, UnderCapacityPolicy::Withdraw);
  EXPECT_EQ(c.replication_budget_fraction, 0.5f);
  EXPECT_EQ(c.background_fraction, 0.3f);
  EXPECT_EQ(verdict(c), "");
}

TEST(ReplicationConfig, EachRuleAndItsMessage) {
  struct Case {
    const char* name;
    std::function<void(ReplicationConfig&)> edit;
    std::string message;  // "" = passes
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"factor 1", [](auto& c) { c.factor = 1; }, ""},
      {"factor 16", [](auto& c) { c.factor = 16; }, ""},
      {"factor 0", [](auto& c) { c.factor = 0; }, "replication factor 0 below minimum 1"},
      {"factor 17", [](auto& c) { c.factor = 17; }, "replication factor 17 above maximum 16"},
      {"heartbeat 100", [](auto& c) { c.heartbeat_ms = 100; }, ""},
      {"heartbeat 300000", [](auto& c) { c.heartbeat_ms = 300000; }, ""},
      {"heartbeat 99", [](auto& c) { c.heartbeat_ms = 99; }, "heartbeat_ms 99 below minimum 100 ms"},
      {"heartbeat 300001", [](auto& c) { c.heartbeat_ms = 300001; }, "heartbeat_ms 300001 above maximum 300000 ms"},
      {"budget 1.0", [](auto& c) { c.replication_budget_fraction = 1.0f; }, ""},
      {"budget smallest positive", [](auto& c) { c.replication_budget_fraction = std::numeric_limits<float>::denorm_min(); }, ""},
      {"budget 0", [](auto& c) { c.replication_budget_fraction = 0.0f; },
       "replication_budget_fraction 0 outside (0.0, 1.0] or non-finite"},
      {"budget 1.5", [](auto& c) { c.replication_budget_fraction = 1.5f; },
       "replication_budget_fraction 1.5 outside (0.0, 1.0] or non-finite"},
      {"budget -0.25", [](auto& c) { c.replication_budget_fraction = -0.25f; },
       "replication_budget_fraction -0.25 outside (0.0, 1.0] or non-finite"},
      {"budget NaN", [=](auto& c) { c.replication_budget_fraction = nan; },
       "replication_budget_fraction NaN outside (0.0, 1.0] or non-finite"},
      {"budget inf", [=](auto& c) { c.replication_budget_fraction = inf; },
       "replication_budget_fraction inf outside (0.0, 1.0] or non-finite"},
      {"budget 1.1 shortest", [](auto& c) { c.replication_budget_fraction = 1.1f; },
       "replication_budget_fraction 1.1 outside (0.0, 1.0] or non-finite"},
      {"background 0", [](auto& c) { c.background_fraction = 0.0f; }, ""},
      {"background -0", [](auto& c) { c.background_fraction = -0.0f; }, ""},
      {"background 1", [](auto& c) { c.background_fraction = 1.0f; },
       "background_fraction 1 outside [0.0, 1.0) or non-finite"},
      {"background -inf", [=](auto& c) { c.background_fraction = -inf; },
       "background_fraction -inf outside [0.0, 1.0) or non-finite"},
      {"strict without key, soft key bad", [](auto& c) {
         c.placement = ColocationStrictPlacement{};
         c.placement_metadata["colocate-with"] = "BAD";
       },
       "ColocationStrict placement requires placement_metadata[\"colocate-with-strict\"]"},
      {"strict with key", [](auto& c) {
         c.placement = ColocationStrictPlacement{};
         c.placement_metadata["colocate-with-strict"] = "00ff00ff00ff00ff";
       },
       ""},
      {"soft hash uppercase", [](auto& c) { c.placement_metadata["colocate-with"] = "00FF00ff00ff00ff"; },
       "placement_metadata[\"colocate-with\"] = \"00FF00ff00ff00ff\" is not a 16-digit lowercase hex chain hash"},
      {"soft hash 15", [](auto& c) { c.placement_metadata["colocate-with"] = "0123456789abcde"; },
       "placement_metadata[\"colocate-with\"] = \"0123456789abcde\" is not a 16-digit lowercase hex chain hash"},
      {"soft hash 17", [](auto& c) { c.placement_metadata["colocate-with"] = "0123456789abcdef0"; },
       "placement_metadata[\"colocate-with\"] = \"0123456789abcdef0\" is not a 16-digit lowercase hex chain hash"},
      {"strict hash escaped", [](auto& c) { c.placement_metadata["colocate-with-strict"] = "a\"b\n"; },
       "placement_metadata[\"colocate-with-strict\"] = \"a\\\"b\\n\" is not a 16-digit lowercase hex chain hash"},
      {"soft checked before strict", [](auto& c) {
         c.placement_metadata["colocate-with"] = "x";
         c.placement_metadata["colocate-with-strict"] = "y";
       },
       "placement_metadata[\"colocate-with\"] = \"x\" is not a 16-digit lowercase hex chain hash"},
      {"other keys free", [](auto& c) { c.placement_metadata["zone"] = "ANY value\n"; }, ""},
      {"pinned empty", [](auto& c) { c = pinned({}); }, "PlacementStrategy::Pinned must list at least one NodeId"},
      {"pinned duplicate reports smallest", [](auto& c) { c = pinned({7, 3, 7, 3}); },
       "PlacementStrategy::Pinned contains duplicate NodeId 0x3"},
      {"pinned 17 with duplicates", [](auto& c) {
         std::vector<NodeId> ids(17, 9);
         c = pinned(ids);
       },
       "PlacementStrategy::Pinned has 17 nodes; ceiling is 16"},
      {"pinned leader outside", [](auto& c) {
         c = pinned({1, 2});
         c.leader_pinned = 5;
       },
       "leader_pinned 0x5 is not in the PlacementStrategy::Pinned set"},
      {"pinned leader inside", [](auto& c) {
         c = pinned({0xFFFFFFFFFFFFFFFF, 2});
         c.leader_pinned = 0xFFFFFFFFFFFFFFFF;
       },
       ""},
      {"standard with leader", [](auto& c) { c.leader_pinned = 5; }, ""},
      {"sync_mode never validated", [](auto& c) { c.sync_mode = 200; }, ""},
  };
  for (const auto& k : cases) {
    ReplicationConfig c;
    k.edit(c);
    EXPECT_EQ(verdict(c), k.message) << k.name;
  }
}

TEST(ReplicationConfig, OrderOfRulesFirstFailureWins) {
  ReplicationConfig c;
  c.factor = 0;
  c.heartbeat_ms = 1;
  c.placement = PinnedPlacement{};
  auto r = c.validate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::FactorBelowMinimum);
}

TEST(ReplicationConfig, EqualityIsFieldByField) {
  ReplicationConfig a = pinned({3, 1});
  ReplicationConfig b = pinned({3, 1});
  EXPECT_EQ(a, b);
  b = pinned({1, 3});  // same set, other order
  EXPECT_NE(a, b);
  b = a;
  b.placement_metadata["k"] = "v";
  EXPECT_NE(a, b);
  a.replication_budget_fraction = b.replication_budget_fraction = std::numeric_limits<float>::quiet_NaN();
  a.placement_metadata = b.placement_metadata;
  EXPECT_NE(a, b);
}

}  // namespace replication_config_test
}  // namespace zor::vopex

namespace zor::vopex {
namespace replication_config_test {
TEST(ReplicationConfig, FloatDisplayIsShortestAndPositional) {
  EXPECT_EQ(float_display(0.1f), "0.1");
  EXPECT_EQ(float_display(-0.0f), "-0");
  EXPECT_EQ(float_display(std::numeric_limits<float>::denorm_min()), "0.000000000000000000000000000000000000000000001");
  EXPECT_EQ(float_display(std::numeric_limits<float>::max()), "340282350000000000000000000000000000000");
  EXPECT_EQ(float_display(-std::numeric_limits<float>::infinity()), "-inf");
}
}  // namespace replication_config_test
}  // namespace zor::vopex
