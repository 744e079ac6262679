#include "bus/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace zor::bus {
namespace config_test {

EventBusConfig valid_config() {
  EventBusConfig c;
  c.num_shards = 4;
  c.scaling = ScalingPolicy::with_max_shards(4);
  return c;
}

struct BusCase {
  const char* name;
  std::function<void(EventBusConfig&)> edit;
  const char* message;  // nullptr: valid
};

TEST(EventBusConfigTest, ValidationTable) {
  const BusCase cases[] = {
      {"defaults", [](EventBusConfig&) {}, nullptr},
      {"zero shards", [](EventBusConfig& c) { c.num_shards = 0; }, "num_shards must be > 0"},
      {"zero shards wins over zero capacity",
       [](EventBusConfig& c) {
         c.num_shards = 0;
         c.ring_buffer_capacity = 0;
       },
       "num_shards must be > 0"},
      {"capacity 0", [](EventBusConfig& c) { c.ring_buffer_capacity = 0; }, "ring_buffer_capacity must be a power of 2"},
      {"capacity 1000", [](EventBusConfig& c) { c.ring_buffer_capacity = 1000; },
       "ring_buffer_capacity must be a power of 2"},
      {"capacity 512", [](EventBusConfig& c) { c.ring_buffer_capacity = 512; }, "ring_buffer_capacity must be >= 1024"},
      {"capacity 1024", [](EventBusConfig& c) { c.ring_buffer_capacity = 1024; }, nullptr},
      {"zero adapter timeout", [](EventBusConfig& c) { c.adapter_timeout = Duration::zero(); },
       "adapter_timeout must be > 0"},
      {"1ns adapter timeout", [](EventBusConfig& c) { c.adapter_timeout = Duration::from_nanos(1); }, nullptr},
      {"sample rate 0", [](EventBusConfig& c) { c.backpressure_mode = BackpressureMode::sample(0); },
       "BackpressureMode::Sample.rate must be > 0"},
      {"sample rate 1", [](EventBusConfig& c) { c.backpressure_mode = BackpressureMode::sample(1); }, nullptr},
      {"min_size 0", [](EventBusConfig& c) { c.batch.min_size = 0; }, "min_size must be > 0"},
      {"max below min",
       [](EventBusConfig& c) {
         c.batch.min_size = 5;
         c.batch.max_size = 4;
       },
       "max_size must be >= min_size"},
      {"max_size 1000000", [](EventBusConfig& c) { c.batch.max_size = 1000000; }, nullptr},
      {"max_size 1000001", [](EventBusConfig& c) { c.batch.max_size = 1000001; },
       "max_size must be <= 1000000 (hostile-config guard against `current_batch_size * 3 + target` overflow in "
       "adaptive batching)"},
      {"zero max_delay", [](EventBusConfig& c) { c.batch.max_delay = Duration::zero(); }, "max_delay must be > 0"},
      {"zero velocity window, adaptive", [](EventBusConfig& c) { c.batch.velocity_window = Duration::zero(); },
       "velocity_window must be > 0 when adaptive batching is enabled"},
      {"zero velocity window, not adaptive",
       [](EventBusConfig& c) {
         c.batch.adaptive = false;
         c.batch.velocity_window = Duration::zero();
       },
       nullptr},
      {"nested scaling error", [](EventBusConfig& c) { c.scaling->min_shards = 0; },
       "scaling policy: invalid configuration: min_shards must be > 0"},
      {"no scaling policy", [](EventBusConfig& c) { c.scaling.reset(); }, nullptr},
      {"redis with empty url", [](EventBusConfig& c) { c.adapter = AdapterConfig::redis(RedisConfig{}); },
       "redis adapter: redis url must be non-empty"},
      {"redis ok",
       [](EventBusConfig& c) {
         RedisConfig r;
         r.url = "redis://127.0.0.1:6379";
         c.adapter = AdapterConfig::redis(r);
       },
       nullptr},
      {"link rules not checked here", [](EventBusConfig& c) { c.adapter = AdapterConfig::zor(LinkConfig{}); },
       nullptr},
  };
  for (const auto& tc : cases) {
    EventBusConfig c = valid_config();
    tc.edit(c);
    auto r = c.validate();
    if (tc.message == nullptr) {
      EXPECT_TRUE(r.has_value()) << tc.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value()) << tc.name;
      EXPECT_EQ(r.error().message, tc.message) << tc.name;
      EXPECT_EQ(r.error().display(), std::string("invalid configuration: ") + tc.message) << tc.name;
    }
  }
}

TEST(ScalingPolicyTest, ValidationTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::function<void(ScalingPolicy&)> edit;
    const char* message;
  };
  const Case cases[] = {
      {[](ScalingPolicy&) {}, nullptr},
      {[&](ScalingPolicy& p) { p.fill_ratio_threshold = nan; }, "fill_ratio_threshold must be finite (NaN/±inf rejected)"},
      {[&](ScalingPolicy& p) { p.fill_ratio_threshold = -inf; }, "fill_ratio_threshold must be finite (NaN/±inf rejected)"},
      {[](ScalingPolicy& p) { p.fill_ratio_threshold = 0.0; }, "fill_ratio_threshold must be in (0.0, 1.0]"},
      {[](ScalingPolicy& p) { p.fill_ratio_threshold = -0.0; }, "fill_ratio_threshold must be in (0.0, 1.0]"},
      {[](ScalingPolicy& p) { p.fill_ratio_threshold = 1.0; }, nullptr},
      {[](ScalingPolicy& p) { p.fill_ratio_threshold = 1.0000001; }, "fill_ratio_threshold must be in (0.0, 1.0]"},
      {[&](ScalingPolicy& p) { p.underutilized_threshold = inf; },
       "underutilized_threshold must be finite (NaN/±inf rejected)"},
      {[](ScalingPolicy& p) { p.underutilized_threshold = 0.0; }, nullptr},
      {[](ScalingPolicy& p) { p.underutilized_threshold = -0.0; }, nullptr},
      {[](ScalingPolicy& p) { p.underutilized_threshold = -0.1; }, "underutilized_threshold must be in [0.0, 1.0]"},
      {[](ScalingPolicy& p) { p.underutilized_threshold = 0.9; }, nullptr},  // no rule relates the thresholds
      {[](ScalingPolicy& p) { p.min_shards = 0; }, "min_shards must be > 0"},
      {[](ScalingPolicy& p) {
         p.min_shards = 3;
         p.max_shards = 2;
       },
       "max_shards must be >= min_shards"},
      {[](ScalingPolicy& p) { p.cooldown = Duration::zero(); }, "cooldown must be > 0"},
      {[](ScalingPolicy& p) { p.metrics_window = Duration::zero(); }, "metrics_window must be > 0"},
      {[](ScalingPolicy& p) { p.scale_down_delay = Duration::zero(); }, "scale_down_delay must be > 0"},
      // Order: the first failing rule decides.
      {[&](ScalingPolicy& p) {
         p.scale_down_delay = Duration::zero();
         p.fill_ratio_threshold = nan;
       },
       "fill_ratio_threshold must be finite (NaN/±inf rejected)"},
  };
  int i = 0;
  for (const auto& tc : cases) {
    ScalingPolicy p = ScalingPolicy::with_max_shards(4);
    tc.edit(p);
    auto r = p.validate();
    if (tc.message == nullptr) {
      EXPECT_TRUE(r.has_value()) << "case " << i;
    } else {
      ASSERT_FALSE(r.has_value()) << "case " << i;
      EXPECT_EQ(r.error().message, tc.message) << "case " << i;
    }
    ++i;
  }
}

TEST(RedisConfigTest, ValidationOrder) {
  RedisConfig r;
  r.pipeline_size = 0;
  EXPECT_EQ(r.validate().error().message, "redis url must be non-empty");
  r.url = "redis://x";
  EXPECT_EQ(r.validate().error().message, "redis pipeline_size must be > 0");
  r.pipeline_size = 1;
  r.connect_timeout = Duration::zero();
  r.command_timeout = Duration::zero();
  EXPECT_EQ(r.validate().error().message, "redis connect_timeout must be > 0");
  r.connect_timeout = Duration::from_secs(1);
  EXPECT_EQ(r.validate().error().message, "redis command_timeout must be > 0");
  r.command_timeout = Duration::from_secs(1);
  EXPECT_TRUE(r.validate().has_value());
}

LinkConfig valid_link() {
  LinkConfig c;
  c.bind_addr = SocketAddr::v4({127, 0, 0, 1}, 0);
  c.peer_addr = SocketAddr::v4({127, 0, 0, 1}, 9000);
  c.peer_static_pubkey = std::array<uint8_t, 32>{};
  return c;
}

TEST(LinkConfigTest, ValidationTable) {
  struct Case {
    std::function<void(LinkConfig&)> edit;
    const char* message;
  };
  const Case cases[] = {
      {[](LinkConfig&) {}, nullptr},
      {[](LinkConfig& c) { c.role = LinkRole::Responder; }, "responder requires static_keypair"},
      {[](LinkConfig& c) {
         c.role = LinkRole::Responder;
         c.static_keypair = StaticKeypair{};
         c.peer_static_pubkey.reset();
       },
       nullptr},
      {[](LinkConfig& c) { c.peer_static_pubkey.reset(); }, "initiator requires peer_static_pubkey"},
      {[](LinkConfig& c) { c.num_shards = 0; }, "num_shards must be > 0"},
      {[](LinkConfig& c) { c.packet_pool_size = 0; }, "packet_pool_size must be > 0"},
      {[](LinkConfig& c) { c.packet_pool_size = 16384; }, nullptr},
      {[](LinkConfig& c) { c.packet_pool_size = 16385; }, "packet_pool_size 16385 exceeds upper bound 16384"},
      {[](LinkConfig& c) { c.handshake_retries = 1024; }, nullptr},
      {[](LinkConfig& c) { c.handshake_retries = 1025; }, "handshake_retries 1025 exceeds upper bound 1024"},
      {[](LinkConfig& c) { c.heartbeat_interval = Duration::zero(); }, "heartbeat_interval must be > 0"},
      {[](LinkConfig& c) { c.heartbeat_interval = Duration::from_millis(9); },
       "heartbeat_interval 9ms is below the 10ms minimum"},
      {[](LinkConfig& c) { c.heartbeat_interval = Duration::from_millis(10); }, nullptr},
      {[](LinkConfig& c) { c.session_timeout = Duration::zero(); }, "session_timeout must be > 0"},
      {[](LinkConfig& c) { c.session_timeout = c.heartbeat_interval; }, "session_timeout must be > heartbeat_interval"},
  };
  int i = 0;
  for (const auto& tc : cases) {
    LinkConfig c = valid_link();
    tc.edit(c);
    auto r = c.validate();
    if (tc.message == nullptr) {
      EXPECT_TRUE(r.has_value()) << "case " << i << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << "case " << i;
      EXPECT_EQ(r.error(), tc.message) << "case " << i;
    }
    ++i;
  }
}

TEST(EventBusConfigBuilderTest, DefaultsFollowProcessorCount) {
  auto c = EventBusConfigBuilder().build();
  ASSERT_TRUE(c.has_value());
  const uint16_t n = default_num_shards();
  EXPECT_GE(n, 1);
  EXPECT_EQ(c->num_shards, n);
  EXPECT_EQ(c->ring_buffer_capacity, 1u << 20);
  EXPECT_EQ(c->backpressure_mode, BackpressureMode::drop_oldest());
  EXPECT_EQ(c->batch.min_size, 1000u);
  EXPECT_EQ(c->batch.max_size, 10000u);
  EXPECT_EQ(c->batch.max_delay, Duration::from_millis(10));
  EXPECT_TRUE(c->batch.adaptive);
  EXPECT_EQ(c->batch.velocity_window, Duration::from_millis(100));
  EXPECT_EQ(c->max_retries, 0u);
  EXPECT_TRUE(c->adapter.is_noop());
  EXPECT_EQ(c->adapter_timeout, Duration::from_secs(30));
  ASSERT_TRUE(c->scaling.has_value());
  EXPECT_EQ(c->scaling->min_shards, 1);
  EXPECT_EQ(c->scaling->max_shards, n);
  EXPECT_FALSE(c->producer_nonce_path.has_value());
}

TEST(EventBusConfigBuilderTest, MaxShardsFollowsTheGivenShardCount) {
  auto c = EventBusConfigBuilder().num_shards(8).build();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->scaling->max_shards, 8);
  auto none = EventBusConfigBuilder().num_shards(8).no_scaling().build();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->scaling.has_value());
  ScalingPolicy p;
  p.min_shards = 0;
  auto bad = EventBusConfigBuilder().scaling(p).build();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(),
            "invalid configuration: scaling policy: invalid configuration: min_shards must be > 0");
  auto bad_shards = EventBusConfigBuilder().num_shards(0).ring_buffer_capacity(0).build();
  ASSERT_FALSE(bad_shards.has_value());
  EXPECT_EQ(bad_shards.error().message, "num_shards must be > 0");
}

TEST(BackpressureModeTest, Names) {
  const std::pair<BackpressureMode, std::string_view> names[] = {
      {BackpressureMode::drop_newest(), "drop_newest"},
      {BackpressureMode::drop_oldest(), "drop_oldest"},
      {BackpressureMode::fail_producer(), "fail_producer"},
      {BackpressureMode::sample(7), "sample"},
  };
  for (const auto& [mode, name] : names) {
    EXPECT_EQ(mode.name(), name);
    auto back = BackpressureMode::from_name(name, 7);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, mode);
  }
  EXPECT_FALSE(BackpressureMode::from_name("DropOldest").has_value());
}

TEST(StaticKeypairTest, DebugNeverShowsTheSecret) {
  std::array<uint8_t, 32> secret{};
  secret.fill(0xab);
  std::array<uint8_t, 32> pub{};
  pub.fill(0x01);
  StaticKeypair kp(secret, pub);
  const std::string text = kp.debug();
  EXPECT_NE(text.find("[REDACTED]"), std::string::npos);
  EXPECT_EQ(text.find("abab"), std::string::npos);
  EXPECT_NE(text.find("0101"), std::string::npos);
}

}  // namespace config_test
}  // namespace zor::bus
