// The configuration of one event bus: plain values, their defaults, and the
// validation rules with their exact messages. build() and validate() have no
// side effects; the first failing rule decides.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/duration.h"
#include "base/error.h"
#include "base/socket_addr.h"
#include "crypto/x25519.h"

namespace zor::bus {

// A validation failure. display() is "invalid configuration: {message}".
struct ConfigError {
  std::string message;

  std::string display() const;
  friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

using ConfigResult = Result<void, ConfigError>;

// What a push into a full ring buffer does. The variant order is fixed.
struct BackpressureMode {
  enum class Kind : uint8_t { DropNewest, DropOldest, FailProducer, Sample };
  Kind kind = Kind::DropOldest;
  uint32_t rate = 0;  // meaningful for Sample only

  static constexpr BackpressureMode drop_newest() { return {Kind::DropNewest, 0}; }
  static constexpr BackpressureMode drop_oldest() { return {Kind::DropOldest, 0}; }
  static constexpr BackpressureMode fail_producer() { return {Kind::FailProducer, 0}; }
  static constexpr BackpressureMode sample(uint32_t rate) { return {Kind::Sample, rate}; }

  // "drop_newest", "drop_oldest", "fail_producer", "sample".
  std::string_view name() const;
  // The inverse of name() for the variants without settings; "sample" yields
  // Sample with the given rate.
  static std::optional<BackpressureMode> from_name(std::string_view name, uint32_t sample_rate = 1);

  friend bool operator==(const BackpressureMode&, const BackpressureMode&) = default;
};

struct BatchConfig {
  uint64_t min_size = 1000;
  uint64_t max_size = 10000;
  Duration max_delay = Duration::from_millis(10);
  bool adaptive = true;
  Duration velocity_window = Duration::from_millis(100);
};

// Upper bound on BatchConfig::max_size: keeps the adaptive batcher's
// `current_batch_size * 3 + target` far from overflow.
inline constexpr uint64_t kMaxBatchSize = 1'000'000;

struct ScalingPolicy {
  Duration cooldown = Duration::from_secs(1);
  Duration scale_down_delay = Duration::from_secs(10);
  Duration metrics_window = Duration::from_millis(100);
  double fill_ratio_threshold = 0.7;
  double underutilized_threshold = 0.1;
  uint16_t min_shards = 1;
  uint16_t max_shards = 1;  // the configuration's num_shards by default

  static ScalingPolicy with_max_shards(uint16_t max_shards) {
    ScalingPolicy p;
    p.max_shards = max_shards;
    return p;
  }

  ConfigResult validate() const;
};

struct RedisConfig {
  std::string url;  // required
  std::string prefix = "zor";
  uint64_t pipeline_size = 1000;
  std::optional<uint64_t> pool_size;
  Duration connect_timeout = Duration::from_secs(5);
  Duration command_timeout = Duration::from_secs(1);
  std::optional<uint64_t> max_stream_len;

  ConfigResult validate() const;
};

// The X25519 static keypair of a link responder.
using crypto::StaticKeypair;

enum class LinkRole : uint8_t { Initiator, Responder };
enum class LinkReliability : uint8_t { None, Light, Full };

// Settings of the point-to-point link adapter. The pre-shared key is secret:
// it is wiped when the configuration is destroyed.
struct LinkConfig {
  static constexpr uint64_t kMaxPacketPoolSize = 16384;
  static constexpr uint64_t kMaxHandshakeRetries = 1024;

  SocketAddr bind_addr;
  SocketAddr peer_addr;
  std::array<uint8_t, 32> psk{};
  LinkRole role = LinkRole::Initiator;
  std::optional<StaticKeypair> static_keypair;
  std::optional<std::array<uint8_t, 32>> peer_static_pubkey;
  LinkReliability reliability = LinkReliability::None;
  Duration heartbeat_interval = Duration::from_secs(5);
  Duration session_timeout = Duration::from_secs(30);
  Duration handshake_timeout = Duration::from_secs(5);
  uint64_t packet_pool_size = 64;
  uint64_t handshake_retries = 3;
  uint16_t num_shards = 1;
  bool batched_io = false;

  LinkConfig() = default;
  LinkConfig(const LinkConfig&) = default;
  LinkConfig& operator=(const LinkConfig&) = default;
  ~LinkConfig();

  // The link rules in their fixed order; the error is the bare message (the
  // link adapter wraps it as "invalid config: {}").
  Result<void, std::string> validate() const;
};

// Which adapter stores the bus's events. Variant order: Noop, Redis, Zor.
// The link settings live in their own heap allocation so that the common
// variants stay small.
struct NoopAdapterConfig {};

struct AdapterConfig {
  std::variant<NoopAdapterConfig, RedisConfig, std::shared_ptr<const LinkConfig>> value;

  static AdapterConfig noop() { return {NoopAdapterConfig{}}; }
  static AdapterConfig redis(RedisConfig c) { return {std::move(c)}; }
  static AdapterConfig zor(LinkConfig c) { return {std::make_shared<const LinkConfig>(std::move(c))}; }

  bool is_noop() const { return value.index() == 0; }
  const RedisConfig* redis_config() const { return std::get_if<RedisConfig>(&value); }
  const LinkConfig* link_config() const {
    auto p = std::get_if<std::shared_ptr<const LinkConfig>>(&value);
    return p ? p->get() : nullptr;
  }
  // "noop", "redis", "zor".
  std::string_view kind_name() const;
};

// The number of logical processors, 1 when the system reports 0, clamped to
// 65535.
uint16_t default_num_shards();

struct EventBusConfig {
  uint16_t num_shards = 1;
  uint64_t ring_buffer_capacity = 1u << 20;
  BackpressureMode backpressure_mode = BackpressureMode::drop_oldest();
  BatchConfig batch;
  uint32_t max_retries = 0;
  AdapterConfig adapter = AdapterConfig::noop();
  Duration adapter_timeout = Duration::from_secs(30);
  std::optional<ScalingPolicy> scaling = ScalingPolicy{};
  std::optional<std::string> producer_nonce_path;

  // Every setting at its default (num_shards from the processor count,
  // scaling.max_shards = num_shards).
  static EventBusConfig defaults();

  ConfigResult validate() const;
};

// Every setting optional; build() fills the unset ones with their defaults
// and validates.
class EventBusConfigBuilder {
 public:
  EventBusConfigBuilder& num_shards(uint16_t v) { num_shards_ = v; return *this; }
  EventBusConfigBuilder& ring_buffer_capacity(uint64_t v) { ring_buffer_capacity_ = v; return *this; }
  EventBusConfigBuilder& backpressure_mode(BackpressureMode v) { backpressure_mode_ = v; return *this; }
  EventBusConfigBuilder& batch(BatchConfig v) { batch_ = v; return *this; }
  EventBusConfigBuilder& max_retries(uint32_t v) { max_retries_ = v; return *this; }
  EventBusConfigBuilder& adapter(AdapterConfig v) { adapter_ = std::move(v); return *this; }
  EventBusConfigBuilder& adapter_timeout(Duration v) { adapter_timeout_ = v; return *this; }
  EventBusConfigBuilder& scaling(ScalingPolicy v) {
    scaling_ = ScalingChoice::Given;
    scaling_policy_ = v;
    return *this;
  }
  EventBusConfigBuilder& no_scaling() { scaling_ = ScalingChoice::None; return *this; }
  EventBusConfigBuilder& producer_nonce_path(std::string v) { producer_nonce_path_ = std::move(v); return *this; }

  Result<EventBusConfig, ConfigError> build() const;

 private:
  enum class ScalingChoice : uint8_t { NotSet, None, Given };

  std::optional<uint16_t> num_shards_;
  std::optional<uint64_t> ring_buffer_capacity_;
  std::optional<BackpressureMode> backpressure_mode_;
  std::optional<BatchConfig> batch_;
  std::optional<uint32_t> max_retries_;
  std::optional<AdapterConfig> adapter_;
  std::optional<Duration> adapter_timeout_;
  ScalingChoice scaling_ = ScalingChoice::NotSet;
  ScalingPolicy scaling_policy_;
  std::optional<std::string> producer_nonce_path_;
};

}  // namespace zor::bus
