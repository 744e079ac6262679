#include "bus/config.h"

#include <sodium.h>

#include <cmath>

#include <boost/asio/ip/address.hpp>

#include "base/hex.h"
#include "platform/cpu.h"

namespace zor::bus {

namespace {

ConfigResult fail(std::string msg) { return Err(ConfigError{std::move(msg)}); }

bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

std::string ConfigError::display() const { return "invalid configuration: " + message; }

// ---- BackpressureMode ----------------------------------------------------

namespace {
struct ModeName {
  BackpressureMode::Kind kind;
  std::string_view name;
};
constexpr ModeName kModeNames[] = {
    {BackpressureMode::Kind::DropNewest, "drop_newest"},
    {BackpressureMode::Kind::DropOldest, "drop_oldest"},
    {BackpressureMode::Kind::FailProducer, "fail_producer"},
    {BackpressureMode::Kind::Sample, "sample"},
};
}  // namespace

std::string_view BackpressureMode::name() const {
  for (const auto& m : kModeNames)
    if (m.kind == kind) return m.name;
  return "drop_oldest";
}

std::optional<BackpressureMode> BackpressureMode::from_name(std::string_view name, uint32_t sample_rate) {
  for (const auto& m : kModeNames)
    if (m.name == name) return BackpressureMode{m.kind, m.kind == Kind::Sample ? sample_rate : 0};
  return std::nullopt;
}

// ---- ScalingPolicy / RedisConfig -----------------------------------------

ConfigResult ScalingPolicy::validate() const {
  if (!std::isfinite(fill_ratio_threshold)) return fail("fill_ratio_threshold must be finite (NaN/±inf rejected)");
  if (fill_ratio_threshold <= 0.0 || fill_ratio_threshold > 1.0)
    return fail("fill_ratio_threshold must be in (0.0, 1.0]");
  if (!std::isfinite(underutilized_threshold))
    return fail("underutilized_threshold must be finite (NaN/±inf rejected)");
  if (underutilized_threshold < 0.0 || underutilized_threshold > 1.0)
    return fail("underutilized_threshold must be in [0.0, 1.0]");
  if (min_shards == 0) return fail("min_shards must be > 0");
  if (max_shards < min_shards) return fail("max_shards must be >= min_shards");
  if (cooldown.is_zero()) return fail("cooldown must be > 0");
  if (metrics_window.is_zero()) return fail("metrics_window must be > 0");
  if (scale_down_delay.is_zero()) return fail("scale_down_delay must be > 0");
  return {};
}

ConfigResult RedisConfig::validate() const {
  if (url.empty()) return fail("redis url must be non-empty");
  if (pipeline_size == 0) return fail("redis pipeline_size must be > 0");
  if (connect_timeout.is_zero()) return fail("redis connect_timeout must be > 0");
  if (command_timeout.is_zero()) return fail("redis command_timeout must be > 0");
  return {};
}

// ---- LinkConfig ----------------------------------------------------------

LinkConfig::~LinkConfig() { sodium_memzero(psk.data(), psk.size()); }

Result<void, std::string> LinkConfig::validate() const {
  if (role == LinkRole::Responder && !static_keypair) return Err(std::string("responder requires static_keypair"));
  if (role == LinkRole::Initiator && !peer_static_pubkey)
    return Err(std::string("initiator requires peer_static_pubkey"));
  if (num_shards == 0) return Err(std::string("num_shards must be > 0"));
  if (packet_pool_size == 0) return Err(std::string("packet_pool_size must be > 0"));
  if (packet_pool_size > kMaxPacketPoolSize)
    return Err("packet_pool_size " + std::to_string(packet_pool_size) + " exceeds upper bound " +
               std::to_string(kMaxPacketPoolSize));
  if (handshake_retries > kMaxHandshakeRetries)
    return Err("handshake_retries " + std::to_string(handshake_retries) + " exceeds upper bound " +
                   std::to_string(kMaxHandshakeRetries));
  if (heartbeat_interval.is_zero()) return Err(std::string("heartbeat_interval must be > 0"));
  if (heartbeat_interval < Duration::from_millis(10))
    return Err("heartbeat_interval " + heartbeat_interval.debug() + " is below the 10ms minimum");
  if (session_timeout.is_zero()) return Err(std::string("session_timeout must be > 0"));
  if (session_timeout <= heartbeat_interval) return Err(std::string("session_timeout must be > heartbeat_interval"));
  return {};
}

std::string_view AdapterConfig::kind_name() const {
  static constexpr std::string_view kNames[] = {"noop", "redis", "zor"};
  return kNames[value.index()];
}

// ---- EventBusConfig ------------------------------------------------------

uint16_t default_num_shards() {
  const size_t n = platform::processor_count();
  if (n == 0) return 1;
  if (n >= 65535) return 65535;
  return static_cast<uint16_t>(n);
}

EventBusConfig EventBusConfig::defaults() {
  EventBusConfig c;
  c.num_shards = default_num_shards();
  c.scaling = ScalingPolicy::with_max_shards(c.num_shards);
  return c;
}

ConfigResult EventBusConfig::validate() const {
  if (num_shards == 0) return fail("num_shards must be > 0");
  if (!is_power_of_two(ring_buffer_capacity)) return fail("ring_buffer_capacity must be a power of 2");
  if (ring_buffer_capacity < 1024) return fail("ring_buffer_capacity must be >= 1024");
  if (adapter_timeout.is_zero()) return fail("adapter_timeout must be > 0");
  if (backpressure_mode.kind == BackpressureMode::Kind::Sample && backpressure_mode.rate == 0)
    return fail("BackpressureMode::Sample.rate must be > 0");
  if (batch.min_size == 0) return fail("min_size must be > 0");
  if (batch.max_size < batch.min_size) return fail("max_size must be >= min_size");
  if (batch.max_size > kMaxBatchSize)
    return fail("max_size must be <= " + std::to_string(kMaxBatchSize) +
                " (hostile-config guard against `current_batch_size * 3 + target` overflow in adaptive batching)");
  if (batch.max_delay.is_zero()) return fail("max_delay must be > 0");
  if (batch.adaptive && batch.velocity_window.is_zero())
    return fail("velocity_window must be > 0 when adaptive batching is enabled");
  if (scaling) {
    if (auto r = scaling->validate(); !r) return fail("scaling policy: " + r.error().display());
  }
  if (const RedisConfig* redis = adapter.redis_config()) {
    // The adapter's own message, not its display text: the entry layers put
    // the one "invalid configuration: " in front of the whole.
    if (auto r = redis->validate(); !r) return fail("redis adapter: " + r.error().message);
  }
  return {};
}

Result<EventBusConfig, ConfigError> EventBusConfigBuilder::build() const {
  EventBusConfig c;
  c.num_shards = num_shards_ ? *num_shards_ : default_num_shards();
  if (ring_buffer_capacity_) c.ring_buffer_capacity = *ring_buffer_capacity_;
  if (backpressure_mode_) c.backpressure_mode = *backpressure_mode_;
  if (batch_) c.batch = *batch_;
  if (max_retries_) c.max_retries = *max_retries_;
  if (adapter_) c.adapter = *adapter_;
  if (adapter_timeout_) c.adapter_timeout = *adapter_timeout_;
  switch (scaling_) {
    case ScalingChoice::NotSet: c.scaling = ScalingPolicy::with_max_shards(c.num_shards); break;
    case ScalingChoice::None: c.scaling.reset(); break;
    case ScalingChoice::Given: c.scaling = scaling_policy_; break;
  }
  c.producer_nonce_path = producer_nonce_path_;
  if (auto r = c.validate(); !r) return Err(r.error());
  return c;
}

}  // namespace zor::bus
