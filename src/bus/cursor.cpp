#include "bus/cursor.h"

#include "base/debug_text.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/utf8.h"

namespace zor::bus {
namespace {

using Json = nlohmann::ordered_json;
using u128 = unsigned __int128;

// An unsigned decimal with an optional leading "+", at least one digit and
// no other character, that fits in T.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v = 0;
  constexpr T kMax = static_cast<T>(~T{0});
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const T d = static_cast<T>(c - '0');
    if (v > (kMax - d) / 10) return std::nullopt;
    v = static_cast<T>(v * 10 + d);
  }
  return v;
}

struct StreamId {
  uint64_t ms;
  uint64_t seq;
};

std::optional<StreamId> parse_stream_id(std::string_view s) {
  const size_t dash = s.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto ms = parse_unsigned<uint64_t>(s.substr(0, dash));
  const auto seq = parse_unsigned<uint64_t>(s.substr(dash + 1));
  if (!ms || !seq) return std::nullopt;
  return StreamId{*ms, *seq};
}

// Offset of the first member value that is not a string, in text order.
// `text` is known to hold one valid JSON object.
size_t first_non_string_value(std::string_view text) {
  size_t i = skip_json_ws(text, 0) + 1;  // past "{"
  for (;;) {
    i = skip_json_ws(text, i);
    if (i >= text.size() || text[i] == '}') return text.size();
    i = json_value_extent(text, i, {.duplicates = DuplicateKeys::KeepAll}).value_or(text.size());  // the key
    i = skip_json_ws(text, i) + 1;                                                                         // past ":"
    i = skip_json_ws(text, i);
    if (i >= text.size() || text[i] != '"') return i;
    i = json_value_extent(text, i, {.duplicates = DuplicateKeys::KeepAll}).value_or(text.size());
    i = skip_json_ws(text, i);
    if (i < text.size() && text[i] == ',') ++i;
  }
}

}  // namespace

PositionKind classify_position(std::string_view position) {
  if (parse_stream_id(position)) return PositionKind::StreamId;
  if (parse_unsigned<u128>(position)) return PositionKind::Sequence;
  return PositionKind::Opaque;
}

const Position* CompositeCursor::find(uint16_t shard) const {
  const auto it = positions_.find(shard);
  return it == positions_.end() ? nullptr : &it->second;
}

void CompositeCursor::set(uint16_t shard, Position position) { positions_[shard] = std::move(position); }

bool operator==(const CompositeCursor& a, const CompositeCursor& b) {
  if (a.positions_.size() != b.positions_.size()) return false;
  for (const auto& [shard, pos] : a.positions_) {
    const Position* other = b.find(shard);
    if (!other || **other != *pos) return false;
  }
  return true;
}

Result<std::string, CursorError> CompositeCursor::encode() const {
  std::string json;
  json.reserve(128);
  json.push_back('{');
  for (const auto& [shard, pos] : positions_) {
    // A cursor that could not be decoded again would strand its consumer, so
    // positions that are not text are refused here rather than written.
    if (!is_valid_utf8(*pos)) {
      return Err(CursorError{"failed to write cursor JSON: the position of shard " + std::to_string(shard) +
                             " is not valid UTF-8"});
    }
    if (json.size() > 1) json.push_back(',');
    json.push_back('"');
    json += std::to_string(shard);
    json += "\":";
    append_json_string(json, *pos);
  }
  json.push_back('}');
  return base64_encode(json);
}

Result<CompositeCursor, CursorError> CompositeCursor::decode(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes) return Err(CursorError{bytes.error().display()});
  const std::string_view json(reinterpret_cast<const char*>(bytes->data()), bytes->size());

  // Every member is checked as written; a repeated key then keeps its last
  // position.
  auto value = json_read(json, {.duplicates = DuplicateKeys::KeepAll});
  if (!value) return Err(CursorError{value.error().display()});
  if (!value->is_object()) {
    return Err(CursorError{json_error_at(json, skip_json_ws(json, 0),
                                         std::string("invalid type: ") + value->type_name() +
                                             ", expected an object of shard positions")
                               .display()});
  }
  for (const auto& [key, pos] : value->items()) {
    if (!pos.is_string()) {
      return Err(CursorError{json_error_at(json, first_non_string_value(json),
                                           std::string("invalid type: ") + pos.type_name() +
                                               ", expected a position string")
                                 .display()});
    }
  }

  CompositeCursor out;
  for (const auto& [key, pos] : value->items()) {
    const auto shard = parse_unsigned<uint16_t>(key);
    if (!shard) return Err(CursorError{"shard key " + debug_str(key) + " is not a valid u16"});
    const std::string canonical = std::to_string(*shard);
    if (canonical != key) {
      return Err(CursorError{"non-canonical shard key " + debug_str(key) + " (parses to " + canonical +
                             ", canonical form is " + canonical + ")"});
    }
    out.set(*shard, std::make_shared<const std::string>(pos.get_ref<const std::string&>()));
  }
  return out;
}

bool advance_position(CompositeCursor& cursor, uint16_t shard, std::string_view position) {
  if (const Position* old = cursor.find(shard); old && classify_position(**old) != classify_position(position)) {
    return false;
  }
  cursor.set(shard, position);
  return true;
}

std::strong_ordering compare_positions(std::string_view a, std::string_view b) {
  const auto sa = parse_stream_id(a);
  const auto sb = parse_stream_id(b);
  if (sa && sb) {
    if (auto c = sa->ms <=> sb->ms; c != 0) return c;
    return sa->seq <=> sb->seq;
  }
  const auto na = parse_unsigned<u128>(a);
  const auto nb = parse_unsigned<u128>(b);
  if (na && nb) return *na <=> *nb;
  return a <=> b;  // char_traits<char> compares as unsigned bytes
}

}  // namespace zor::bus
