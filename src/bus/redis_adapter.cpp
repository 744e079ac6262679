// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in some coroutines of this file (a known false positive: both sides
// are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bus/redis_adapter.h"

#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json_read.h"
#include "base/utf8.h"
#include "rt/time.h"

namespace zor::bus {

namespace {

constexpr std::string_view kReinitRace = "redis: re-init race; conn not yet set";

// Exactly one JSON value, whitespace around it allowed: what the reader below
// can take back out of an "r" member.
bool is_one_json_value(std::string_view payload) {
  auto end = json_value_extent(payload, 0);
  return end && skip_json_ws(payload, *end) == payload.size();
}

void append_decimal_text(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// A stored record as read back: the payload is either the verbatim text of
// "r" (an extent of the record) or the decoded bytes of "b".
struct StoredRecord {
  size_t r_begin = 0, r_end = 0;
  std::optional<std::vector<uint8_t>> b;
  uint64_t t = 0;
  uint16_t s = 0;
};

std::optional<nlohmann::ordered_json> read_json(std::string_view text) {
  auto v = json_read(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<uint64_t> read_u64(std::string_view text) {
  auto v = read_json(text);
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  return v->get<uint64_t>();
}

// Reads a record in either shape; nullopt when it is not one (missing,
// repeated or mistyped members, trailing text, invalid JSON).
std::optional<StoredRecord> read_stored_record(std::string_view text) {
  StoredRecord rec;
  bool have_r = false, have_t = false, have_s = false, have_b = false;
  size_t pos = skip_json_ws(text, 0);
  if (pos >= text.size()) return std::nullopt;

  auto take_member = [&](std::string_view key, size_t vb, size_t ve) -> bool {
    std::string_view value = text.substr(vb, ve - vb);
    if (key == "r") {
      if (have_r) return false;
      have_r = true;
      rec.r_begin = vb;
      rec.r_end = ve;
    } else if (key == "t") {
      auto t = read_u64(value);
      if (have_t || !t) return false;
      have_t = true;
      rec.t = *t;
    } else if (key == "s") {
      auto s = read_u64(value);
      if (have_s || !s || *s > UINT16_MAX) return false;
      have_s = true;
      rec.s = static_cast<uint16_t>(*s);
    } else if (key == "b") {
      auto v = read_json(value);
      if (have_b || !v || !v->is_string()) return false;
      auto bytes = base64_decode(v->get_ref<const std::string&>());
      if (!bytes) return false;
      have_b = true;
      rec.b = std::move(*bytes);
    }
    return true;
  };

  if (text[pos] == '{') {
    pos = skip_json_ws(text, pos + 1);
    if (pos < text.size() && text[pos] == '}') return std::nullopt;  // no members: "r" is missing
    for (;;) {
      if (pos >= text.size() || text[pos] != '"') return std::nullopt;
      auto key_end = json_value_extent(text, pos);
      if (!key_end) return std::nullopt;
      auto key = read_json(text.substr(pos, *key_end - pos));
      if (!key || !key->is_string()) return std::nullopt;
      pos = skip_json_ws(text, *key_end);
      if (pos >= text.size() || text[pos] != ':') return std::nullopt;
      size_t vb = skip_json_ws(text, pos + 1);
      auto ve = json_value_extent(text, vb);
      if (!ve) return std::nullopt;
      if (!take_member(key->get_ref<const std::string&>(), vb, *ve)) return std::nullopt;
      pos = skip_json_ws(text, *ve);
      if (pos < text.size() && text[pos] == ',') {
        pos = skip_json_ws(text, pos + 1);
        continue;
      }
      if (pos < text.size() && text[pos] == '}') break;
      return std::nullopt;
    }
  } else if (text[pos] == '[') {
    static constexpr std::string_view kOrder[] = {"r", "t", "s"};
    for (size_t i = 0; i < 3; ++i) {
      size_t vb = skip_json_ws(text, pos + 1);
      auto ve = json_value_extent(text, vb);
      if (!ve || !take_member(kOrder[i], vb, *ve)) return std::nullopt;
      pos = skip_json_ws(text, *ve);
      if (pos >= text.size() || text[pos] != (i < 2 ? ',' : ']')) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  if (skip_json_ws(text, pos + 1) != text.size()) return std::nullopt;
  if (have_r == have_b || !have_t || !have_s) return std::nullopt;
  return rec;
}

// Server codes after which the same transaction may succeed.
constexpr std::string_view kTransientCodePrefixes[] = {"LOADING", "BUSY",     "TRYAGAIN",    "MASTERDOWN", "MOVED",
                                                       "ASK",     "READONLY", "CLUSTERDOWN", "NOREPLICAS"};

// The stored record of one event, measured before it is written so that it
// can go straight into a bulk-string argument of known length.
struct RecordForm {
  std::string_view payload;
  std::string base64;  // the payload's base64 text when it is not one JSON value
  bool verbatim = true;
  uint64_t insertion_ts = 0;
  uint16_t shard_id = 0;

  explicit RecordForm(const BufferedEvent& event)
      : payload(event.payload.view()), insertion_ts(event.insertion_ts), shard_id(event.shard_id) {
    if (!is_one_json_value(payload)) {
      verbatim = false;
      base64 = base64_encode(payload);
    }
  }

  // {"r":P,"t":T,"s":S} is 16 bytes besides P, T and S; {"b":"B",...} 18.
  size_t size() const noexcept {
    const size_t body = verbatim ? payload.size() + 16 : base64.size() + 18;
    return body + redis::decimal_digits(insertion_ts) + redis::decimal_digits(shard_id);
  }

  // Out has append(std::string_view) and append_decimal(uint64_t).
  template <class Out>
  void write(Out& out) const {
    if (verbatim) {
      out.append("{\"r\":");
      out.append(payload);
    } else {
      out.append("{\"b\":\"");
      out.append(base64);
      out.append("\"");
    }
    out.append(",\"t\":");
    out.append_decimal(insertion_ts);
    out.append(",\"s\":");
    out.append_decimal(shard_id);
    out.append("}");
  }
};

// A std::string as a writer of record text.
struct StringOut {
  std::string& s;
  void append(std::string_view part) { s.append(part); }
  void append_decimal(uint64_t v) { append_decimal_text(s, v); }
};

// "<producer_nonce hex>:<shard_id>:<sequence_start>:", shared by every
// event of a batch; the event's index completes it.
struct DedupPrefix {
  char text[64];
  size_t size = 0;

  explicit DedupPrefix(const Batch& batch) {
    char* p = text;
    char* const end = text + sizeof text;
    p = std::to_chars(p, end, batch.producer_nonce, 16).ptr;
    *p++ = ':';
    p = std::to_chars(p, end, batch.shard_id).ptr;
    *p++ = ':';
    p = std::to_chars(p, end, batch.sequence_start).ptr;
    *p++ = ':';
    size = static_cast<size_t>(p - text);
  }
  std::string_view view() const noexcept { return {text, size}; }
};

}  // namespace

std::string redis_stored_record(const BufferedEvent& event) {
  const RecordForm form(event);
  std::string out;
  out.reserve(form.size());
  StringOut w{out};
  form.write(w);
  return out;
}

std::string redis_dedup_id(const Batch& batch, size_t index) {
  std::string out(DedupPrefix(batch).view());
  append_decimal_text(out, index);
  return out;
}

void append_redis_xadds(redis::CommandBuffer& out, const Batch& batch, std::string_view key,
                        std::optional<uint64_t> max_stream_len) {
  const DedupPrefix dedup(batch);
  const size_t argc = max_stream_len ? 10 : 7;
  for (size_t i = 0; i < batch.events.size(); ++i) {
    out.begin(argc);
    out.arg("XADD");
    out.arg(key);
    if (max_stream_len) {
      out.arg("MAXLEN");
      out.arg("~");
      out.arg(*max_stream_len);
    }
    out.arg("*");
    out.arg("d");
    const RecordForm record(batch.events[i]);
    out.begin_arg(record.size());
    record.write(out);
    out.end_arg();
    out.arg("dedup_id");
    out.begin_arg(dedup.size + redis::decimal_digits(i));
    out.append(dedup.view());
    out.append_decimal(i);
    out.end_arg();
  }
}

AdapterError classify_redis_batch_error(const redis::RedisError& error) {
  using K = redis::RedisError::Kind;
  bool transient = error.kind == K::Io || error.kind == K::NoConnection;
  if (error.kind == K::Server) {
    for (auto prefix : kTransientCodePrefixes) transient = transient || error.code.starts_with(prefix);
  }
  return transient ? AdapterError::transient(error.display()) : AdapterError::fatal(error.display());
}

RedisAdapter::RedisAdapter(RedisConfig config, redis::ConnectionInfo info)
    : config_(std::move(config)), info_(std::move(info)) {}

Result<std::shared_ptr<RedisAdapter>, AdapterError> RedisAdapter::create(const RedisConfig& config) {
  auto info = redis::ConnectionInfo::parse(config.url);
  if (!info) return Err(AdapterError::connection(info.error().display()));
  return std::make_shared<RedisAdapter>(config, std::move(*info));
}

Result<std::shared_ptr<Adapter>, AdapterError> make_redis_adapter(const RedisConfig& config) {
  auto a = RedisAdapter::create(config);
  if (!a) return Err(a.error());
  return std::shared_ptr<Adapter>(std::move(*a));
}

std::shared_ptr<const std::string> RedisAdapter::stream_key(uint16_t shard_id) {
  {
    std::shared_lock lock(keys_mu_);
    if (auto it = stream_keys_.find(shard_id); it != stream_keys_.end()) return it->second;
  }
  std::unique_lock lock(keys_mu_);
  auto& slot = stream_keys_[shard_id];
  if (!slot) slot = std::make_shared<const std::string>(config_.prefix + ":shard:" + std::to_string(shard_id));
  return slot;
}

size_t RedisAdapter::cached_stream_keys() const {
  std::shared_lock lock(keys_mu_);
  return stream_keys_.size();
}

rt::Task<AdapterResult> RedisAdapter::init() {
  if (initialized_.load(std::memory_order_acquire)) co_return AdapterResult{};
  auto conn = co_await redis::Connection::open(info_);
  if (!conn) co_return Err(AdapterError::connection(conn.error().display()));
  std::vector<std::string> ping = {"PING"};
  auto pong = co_await conn->command(std::move(ping));
  if (!pong) co_return Err(AdapterError::connection(pong.error().display()));
  connection_.store(std::make_shared<const redis::Connection>(std::move(*conn)));
  initialized_.store(true, std::memory_order_release);
  co_return AdapterResult{};
}

rt::Task<AdapterResult> RedisAdapter::on_batch(std::shared_ptr<const Batch> batch) {
  if (batch->events.empty()) co_return AdapterResult{};
  if (!initialized_.load(std::memory_order_acquire)) co_return Err(AdapterError::shut_down());
  auto conn = connection_.load();
  if (!conn) co_return Err(AdapterError::transient(std::string(kReinitRace)));
  auto key = stream_key(batch->shard_id);

  // The whole MULTI/EXEC block in one buffer, sized for the usual event: its
  // payload plus about 130 bytes of framing, fields, record members, dedup id
  // and the key.
  size_t payload_bytes = 0;
  for (const auto& ev : batch->events) payload_bytes += ev.payload.size();
  redis::Transaction tx = conn->new_transaction(payload_bytes + batch->events.size() * (key->size() + 130) + 64);
  append_redis_xadds(tx.commands(), *batch, *key, config_.max_stream_len);

  auto r = co_await rt::timeout(config_.command_timeout, conn->exec_checked(std::move(tx)));
  if (!r) co_return Err(AdapterError::transient("Redis command timeout"));
  if (!*r) co_return Err(classify_redis_batch_error(r->error()));
  co_return AdapterResult{};
}

rt::Task<AdapterResult> RedisAdapter::flush() { co_return AdapterResult{}; }

rt::Task<AdapterResult> RedisAdapter::shutdown() {
  initialized_.store(false, std::memory_order_release);
  co_return AdapterResult{};
}

rt::Task<Result<ShardPollResult, AdapterError>> RedisAdapter::poll_shard(uint16_t shard_id,
                                                                         std::optional<std::string> from_id,
                                                                         uint64_t limit) {
  if (!initialized_.load(std::memory_order_acquire)) co_return Err(AdapterError::shut_down());
  auto conn = connection_.load();
  if (!conn) co_return Err(AdapterError::transient(std::string(kReinitRace)));
  auto key = stream_key(shard_id);

  std::string start = from_id ? "(" + *from_id : "-";
  uint64_t count = limit == UINT64_MAX ? limit : limit + 1;
  std::vector<std::string> xrange = {"XRANGE", *key, std::move(start), "+", "COUNT", std::to_string(count)};
  auto r = co_await rt::timeout(config_.command_timeout, conn->command(std::move(xrange)));
  if (!r) co_return Err(AdapterError::transient("Redis XRANGE timeout"));
  if (!*r) co_return Err(AdapterError::transient(r->error().display()));

  ShardPollResult out;
  redis::Value& reply = **r;
  if (!reply.is_array()) co_return out;

  using VT = redis::Value::Type;
  auto is_str = [](const redis::Value& v) { return v.type == VT::BulkString || v.type == VT::SimpleString; };
  size_t walk = static_cast<size_t>(std::min<uint64_t>(limit, reply.elements.size()));
  for (size_t i = 0; i < walk; ++i) {
    redis::Value& entry = reply.elements[i];
    if (!entry.is_array() || entry.elements.size() < 2 || !is_str(entry.elements[0])) continue;
    const redis::Value& idv = entry.elements[0];
    std::string id = idv.type == VT::SimpleString ? idv.text : utf8_lossy(idv.text);
    out.next_id = id;

    redis::Value& fields = entry.elements[1];
    std::optional<std::string> record;
    std::optional<std::string> dedup;
    if (fields.is_array()) {
      for (size_t f = 0; f + 1 < fields.elements.size(); f += 2) {
        const redis::Value& name = fields.elements[f];
        redis::Value& value = fields.elements[f + 1];
        if (!is_str(name)) continue;
        if (name.text == "d" && value.type == VT::BulkString) {
          record = std::move(value.text);
        } else if (name.text == "dedup_id" && is_str(value)) {
          dedup = value.type == VT::SimpleString ? value.text : utf8_lossy(value.text);
        }
      }
    }
    std::optional<StoredRecord> rec;
    if (record) rec = read_stored_record(*record);
    if (!rec) {
      ++out.skipped;
      continue;
    }
    StoredEvent ev;
    ev.id = std::move(id);
    ev.shard_id = rec->s;
    ev.insertion_ts = rec->t;
    if (rec->b) {
      ev.raw = Bytes::from_vector(std::move(*rec->b));
    } else {
      ev.raw = Bytes::from_string(std::move(*record)).slice(rec->r_begin, rec->r_end - rec->r_begin);
    }
    ev.dedup_id = std::move(dedup);
    out.events.push_back(std::move(ev));
  }
  out.has_more = reply.elements.size() > limit;
  co_return out;
}

rt::Task<bool> RedisAdapter::is_healthy() {
  if (!initialized_.load(std::memory_order_acquire)) co_return false;
  auto conn = connection_.load();
  if (!conn) co_return false;
  std::vector<std::string> ping = {"PING"};
  auto r = co_await rt::timeout(config_.command_timeout, conn->command(std::move(ping)));
  co_return r && *r && !(*r)->is_error();
}

}  // namespace zor::bus
