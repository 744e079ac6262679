#include "bus/poll_json.h"

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/utf8.h"

namespace zor::bus {

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void append_u64(std::string& out, uint64_t v) { out += std::to_string(v); }

void append_cursor(std::string& out, const std::optional<std::string>& cursor) {
  if (cursor)
    append_json_string(out, *cursor);
  else
    out += "null";
}

using Json = nlohmann::ordered_json;

PollRequestError invalid(std::string why) { return {PollRequestError::Kind::Invalid, std::move(why)}; }

using MemberReader = Result<void, PollRequestError> (*)(const Json& value, PollRequest& request);

Result<void, PollRequestError> read_limit(const Json& v, PollRequest& r) {
  if (!v.is_number_unsigned()) return Err(invalid("\"limit\" must be a non-negative integer"));
  r.limit = v.get<uint64_t>();
  return {};
}

Result<void, PollRequestError> read_cursor(const Json& v, PollRequest& r) {
  if (!v.is_string()) return Err(invalid("\"cursor\" must be a string"));
  r.cursor = v.get<std::string>();
  return {};
}

Result<void, PollRequestError> read_filter(const Json& v, PollRequest& r) {
  auto filter = Filter::from_json(v);
  if (!filter) return Err(invalid("\"filter\": " + filter.error().display()));
  r.filter = std::move(*filter);
  return {};
}

Result<void, PollRequestError> read_shards(const Json& v, PollRequest& r) {
  if (!v.is_array()) return Err(invalid("\"shards\" must be an array"));
  std::vector<uint16_t> shards;
  shards.reserve(v.size());
  for (const Json& id : v) {
    if (!id.is_number_unsigned() || id.get<uint64_t>() > UINT16_MAX)
      return Err(invalid("\"shards\" must hold shard ids from 0 to 65535"));
    shards.push_back(static_cast<uint16_t>(id.get<uint64_t>()));
  }
  r.shards = std::move(shards);
  return {};
}

Result<void, PollRequestError> read_ordering(const Json& v, PollRequest& r) {
  std::optional<Ordering> ordering = v.is_string() ? parse_ordering(v.get_ref<const std::string&>()) : std::nullopt;
  if (!ordering) return Err(invalid("\"ordering\" must be \"none\" or \"insertion_ts\""));
  r.ordering = *ordering;
  return {};
}

struct RequestKey {
  std::string_view key;
  MemberReader read;
};
constexpr RequestKey kRequestKeys[] = {
    {"limit", read_limit},   {"cursor", read_cursor},     {"filter", read_filter},
    {"shards", read_shards}, {"ordering", read_ordering},
};

}  // namespace

Result<PollRequest, PollRequestError> poll_request_from_json(std::optional<std::string_view> text) {
  PollRequest request;
  request.limit = kDefaultPollLimit;
  if (!text) return request;
  if (!is_valid_utf8(*text)) return Err(PollRequestError{PollRequestError::Kind::NotUtf8, "request is not UTF-8"});
  auto doc = json_read(*text, JsonReadOptions{kJsonMaxDepth, DuplicateKeys::LastWins});
  if (!doc) return Err(invalid(doc.error().display()));
  if (!doc->is_object()) return Err(invalid("request must be a JSON object"));
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const RequestKey* known = nullptr;
    for (const auto& k : kRequestKeys)
      if (k.key == it.key()) known = &k;
    if (!known) return Err(invalid("unknown key \"" + it.key() + "\""));
    if (it.value().is_null()) continue;
    if (auto r = known->read(it.value(), request); !r) return Err(r.error());
  }
  return request;
}

std::optional<std::string_view> payload_json_value(std::string_view payload) {
  size_t start = 0;
  while (start < payload.size() && is_json_space(payload[start])) ++start;
  auto end = json_value_extent(payload, start);
  if (!end) return std::nullopt;
  for (size_t i = *end; i < payload.size(); ++i)
    if (!is_json_space(payload[i])) return std::nullopt;
  return payload.substr(start, *end - start);
}

std::string poll_response_json(std::span<const StoredEvent> events, const std::optional<std::string>& next_id,
                               bool has_more) {
  std::string out;
  out.reserve(128);
  out += "{\"events\":[";
  uint64_t count = 0;
  uint64_t parse_errors = 0;
  for (const StoredEvent& ev : events) {
    const std::string_view payload = ev.raw.view();
    std::optional<std::string_view> value = payload_json_value(payload);
    if (!value) {
      ++parse_errors;
      if (!is_valid_utf8(payload)) continue;
    }
    if (count != 0) out.push_back(',');
    ++count;
    if (value)
      out += *value;
    else
      append_json_string(out, payload);
  }
  out += "],\"next_id\":";
  append_cursor(out, next_id);
  out += has_more ? ",\"has_more\":true" : ",\"has_more\":false";
  out += ",\"count\":";
  append_u64(out, count);
  out += ",\"parse_errors\":";
  append_u64(out, parse_errors);
  out.push_back('}');
  return out;
}

std::string poll_buffer_too_small_json(uint64_t events_dropped, const std::optional<std::string>& cursor) {
  std::string out = R"({"buffer_too_small":true,"count":0,"events":[],"events_dropped":)";
  append_u64(out, events_dropped);
  out += R"(,"has_more":true,"next_id":)";
  append_cursor(out, cursor);
  out += R"(,"parse_errors":0})";
  return out;
}

}  // namespace zor::bus
