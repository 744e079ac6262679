// Reading helpers shared by the capability readers (.cpp files only: this
// header pulls in the full JSON library). Failure texts follow the reader
// conventions: "invalid type: {what}, expected {what}", "invalid value: ...",
// "invalid length {n}, expected {what}", "missing field `{}`",
// "duplicate field `{}`", "unknown variant `{}`, expected {}".
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_read.h"

namespace zor::capability::detail {

using Json = nlohmann::ordered_json;

// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string describe(const Json& v);

inline std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// An unsigned integer of at most `bits` bits; `name` is "u8" ... "u64".
Result<uint64_t, std::string> read_uint(const Json& v, unsigned bits, std::string_view name);
Result<std::string, std::string> read_string(const Json& v);

inline std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }
inline std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

// Repeated keys are judged by the readers themselves: refused for the
// record's own members, last-wins in metadata, skipped elsewhere.
inline constexpr JsonReadOptions kKeepAll{kJsonMaxDepth, DuplicateKeys::KeepAll};

inline bool json_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Walks a text whose syntax is already known to be good, member by member,
// so each failure can name the place of the value it concerns.
class MemberWalk {
 public:
  explicit MemberWalk(std::string_view text) : text_(text) {}

  size_t pos() const { return pos_; }
  char peek() {
    skip_ws();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  void take() { ++pos_; }
  // The extent of the value at the cursor; moves past it.
  std::pair<size_t, size_t> value() {
    skip_ws();
    const size_t start = pos_;
    pos_ = json_value_extent(text_, pos_, kKeepAll).value_or(text_.size());
    return {start, pos_};
  }
  std::string_view slice(std::pair<size_t, size_t> ext) const { return text_.substr(ext.first, ext.second - ext.first); }
  std::string error_at(size_t offset, std::string message) const {
    return json_error_at(text_, offset, std::move(message)).display();
  }

 private:
  void skip_ws() {
    while (pos_ < text_.size() && json_ws(text_[pos_])) ++pos_;
  }
  std::string_view text_;
  size_t pos_ = 0;
};

// One member's value, read on its own (duplicate keys inside are kept for the
// member readers to judge).
inline Json member_value(std::string_view text) {
  auto v = json_read(text, kKeepAll);
  return v ? std::move(*v) : Json();
}


// Checks the whole text is one JSON value (syntax, depth, UTF-8) with only
// whitespace after it; the reader's message with its position otherwise.
Result<void, std::string> check_json_text(std::string_view text);

}  // namespace zor::capability::detail
