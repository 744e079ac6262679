#include "bus/config_json.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "base/json_read.h"
#include "base/utf8.h"

namespace zor::bus {

namespace {

using Json = nlohmann::ordered_json;

ConfigError refuse(std::string why) { return ConfigError{std::move(why)}; }

// "An integer" of this form: digits only, fitting 64 bits (the reader's
// unsigned class). Negative numbers, fractions and exponents are not.
std::optional<uint64_t> as_integer(const Json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<uint64_t>();
}

const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

struct ModeText {
  std::string_view text;
  BackpressureMode mode;
};
constexpr ModeText kModeTexts[] = {
    {"DropNewest", BackpressureMode::drop_newest()},   {"drop_newest", BackpressureMode::drop_newest()},
    {"DropOldest", BackpressureMode::drop_oldest()},   {"drop_oldest", BackpressureMode::drop_oldest()},
    {"FailProducer", BackpressureMode::fail_producer()}, {"fail_producer", BackpressureMode::fail_producer()},
};

Result<BackpressureMode, ConfigError> read_backpressure_mode(const Json& v) {
  if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    for (const auto& m : kModeTexts)
      if (m.text == text) return m.mode;
    return Err(refuse("unknown backpressure_mode \"" + text + "\""));
  }
  if (v.is_object()) {
    const Json* sample = member(v, "Sample");
    if (!sample) sample = member(v, "sample");
    if (!sample) return Err(refuse("backpressure_mode object needs \"Sample\" or \"sample\""));
    const Json* rate = sample->is_object() ? member(*sample, "rate") : nullptr;
    std::optional<uint64_t> r = rate ? as_integer(*rate) : std::nullopt;
    if (!r || *r == 0 || *r > UINT32_MAX) return Err(refuse("backpressure_mode sample needs a rate from 1 to 4294967295"));
    return BackpressureMode::sample(static_cast<uint32_t>(*r));
  }
  return Err(refuse("backpressure_mode must be a string or an object"));
}

// A Redis adapter, or nothing when the value is not a non-empty object with
// a string "url" (then the key is ignored).
std::optional<RedisConfig> read_redis(const Json& v) {
  if (!v.is_object() || v.empty()) return std::nullopt;
  const Json* url = member(v, "url");
  if (!url || !url->is_string()) return std::nullopt;
  RedisConfig c;
  c.url = url->get<std::string>();
  if (const Json* p = member(v, "prefix"); p && p->is_string()) c.prefix = p->get<std::string>();
  if (const Json* m = member(v, "max_stream_len")) c.max_stream_len = as_integer(*m);
  if (const Json* p = member(v, "pipeline_size"))
    if (auto n = as_integer(*p)) c.pipeline_size = *n;
  return c;
}

// Decodes a 32-byte key given as hexadecimal text, then wipes the text in
// the parsed document: key material is not left behind in freed memory.
Result<std::array<uint8_t, 32>, ConfigError> take_key(Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return Err(refuse(std::string(key) + " must be a hex string"));
  auto& text = it->get_ref<std::string&>();
  auto decoded = hex_decode_array<32>(text);
  sodium_memzero(text.data(), text.size());
  if (!decoded) return Err(refuse(std::string(key) + ": " + decoded.error().display()));
  return *decoded;
}

Result<SocketAddr, ConfigError> read_addr(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_string()) return Err(refuse(std::string(key) + " must be a socket address"));
  auto addr = SocketAddr::parse(v->get_ref<const std::string&>());
  if (!addr) return Err(refuse(std::string(key) + " is not a socket address"));
  return *addr;
}

Result<Duration, ConfigError> read_millis(const Json& obj, std::string_view key, Duration fallback) {
  const Json* v = member(obj, key);
  std::optional<uint64_t> ms = v ? as_integer(*v) : std::nullopt;
  if (!ms) return fallback;
  if (*ms == 0) return Err(refuse(std::string(key) + " must be > 0"));
  return Duration::from_millis(*ms);
}

struct RoleText {
  std::string_view text;
  LinkRole role;
};
constexpr RoleText kRoles[] = {{"initiator", LinkRole::Initiator}, {"responder", LinkRole::Responder}};

struct ReliabilityText {
  std::string_view text;
  LinkReliability mode;
};
constexpr ReliabilityText kReliabilities[] = {
    {"none", LinkReliability::None}, {"light", LinkReliability::Light}, {"full", LinkReliability::Full}};

// The link adapter, members read in a fixed order; the role decides which
// key members are read.
Result<LinkConfig, ConfigError> read_link(Json& v) {
  if (!v.is_object() || v.empty()) return Err(refuse("zor must be a non-empty object"));
  LinkConfig c;
  auto bind = read_addr(v, "bind_addr");
  if (!bind) return Err(bind.error());
  c.bind_addr = *bind;
  auto peer = read_addr(v, "peer_addr");
  if (!peer) return Err(peer.error());
  c.peer_addr = *peer;
  auto psk = take_key(v, "psk");
  if (!psk) return Err(psk.error());
  c.psk = *psk;
  sodium_memzero(psk->data(), psk->size());

  if (const Json* role = member(v, "role"); role && role->is_string()) {
    const auto& text = role->get_ref<const std::string&>();
    const RoleText* found = nullptr;
    for (const auto& r : kRoles)
      if (r.text == text) found = &r;
    if (!found) return Err(refuse("unknown role \"" + text + "\""));
    c.role = found->role;
  }
  if (c.role == LinkRole::Responder) {
    auto secret = take_key(v, "secret_key");
    if (!secret) return Err(secret.error());
    auto pub = take_key(v, "public_key");
    if (!pub) {
      sodium_memzero(secret->data(), secret->size());
      return Err(pub.error());
    }
    c.static_keypair.emplace(*secret, *pub);
    sodium_memzero(secret->data(), secret->size());
  } else {
    auto peer_pub = take_key(v, "peer_public_key");
    if (!peer_pub) return Err(peer_pub.error());
    c.peer_static_pubkey = *peer_pub;
  }

  if (const Json* rel = member(v, "reliability"); rel && rel->is_string()) {
    const auto& text = rel->get_ref<const std::string&>();
    const ReliabilityText* found = nullptr;
    for (const auto& r : kReliabilities)
      if (r.text == text) found = &r;
    if (!found) return Err(refuse("unknown reliability \"" + text + "\""));
    c.reliability = found->mode;
  }
  if (const Json* n = member(v, "packet_pool_size"))
    if (auto size = as_integer(*n)) c.packet_pool_size = *size;
  auto heartbeat = read_millis(v, "heartbeat_interval_ms", c.heartbeat_interval);
  if (!heartbeat) return Err(heartbeat.error());
  c.heartbeat_interval = *heartbeat;
  auto session = read_millis(v, "session_timeout_ms", c.session_timeout);
  if (!session) return Err(session.error());
  c.session_timeout = *session;
  if (const Json* b = member(v, "batched_io"); b && b->is_boolean()) c.batched_io = b->get<bool>();
  return c;
}

Result<void, ConfigError> read_top_level(Json& doc, EventBusConfigBuilder& builder) {
  if (const Json* v = member(doc, "num_shards")) {
    if (auto n = as_integer(*v)) {
      if (*n > UINT16_MAX) return Err(refuse("num_shards " + std::to_string(*n) + " exceeds 65535"));
      builder.num_shards(static_cast<uint16_t>(*n));
    }
  }
  if (const Json* v = member(doc, "ring_buffer_capacity"))
    if (auto n = as_integer(*v)) builder.ring_buffer_capacity(*n);
  if (const Json* v = member(doc, "backpressure_mode")) {
    auto mode = read_backpressure_mode(*v);
    if (!mode) return Err(mode.error());
    builder.backpressure_mode(*mode);
  }
  if (const Json* v = member(doc, "redis"))
    if (auto redis = read_redis(*v)) builder.adapter(AdapterConfig::redis(std::move(*redis)));
  if (auto it = doc.find("zor"); it != doc.end()) {
    auto link = read_link(*it);
    if (!link) return Err(link.error());
    // Only one adapter is ever configured: the link replaces Redis.
    builder.adapter(AdapterConfig::zor(std::move(*link)));
  }
  return {};
}

}  // namespace

Result<EventBusConfig, ConfigError> event_bus_config_from_json(std::optional<std::string_view> text) {
  EventBusConfigBuilder builder;
  if (text && !text->empty()) {
    if (!is_valid_utf8(*text)) return Err(refuse("configuration is not valid UTF-8"));
    auto doc = json_read(*text, JsonReadOptions{kJsonMaxDepth, DuplicateKeys::LastWins});
    if (!doc) return Err(refuse(doc.error().display()));
    if (doc->is_object() && !doc->empty()) {
      auto read = read_top_level(*doc, builder);
      if (!read) return Err(read.error());
    }
  }
  return builder.build();
}

}  // namespace zor::bus
