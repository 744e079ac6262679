// The strict JSON reader every input from outside goes through.
//
// It accepts exactly RFC 8259 JSON: one value, optionally surrounded by JSON
// whitespace (space, tab, line feed, carriage return); no comments, no
// trailing commas, no NaN/Infinity, no byte-order mark, strings in valid
// UTF-8 with valid escapes (a \u surrogate must be one half of a pair).
// Containers nest at most `max_depth` deep (arrays and objects count one
// level each; scalars do not).
//
// Numbers keep their exact class, which type-strict equality relies on:
//   digits only, fits u64          -> number_unsigned
//   "-" and digits, fits i64, != 0 -> number_integer
//   anything else (fraction, exponent, out of range, "-0") -> number_float
// A number too large for a double is refused; one too small becomes zero.
//
// Errors are values naming where reading stopped: line (from 1) and column
// (from 1, counted in characters, one past the last character at end of
// input), e.g. "expected value at line 1 column 1".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace zor {

struct JsonError {
  std::string message;  // without the position, e.g. "duplicate field `a`"
  size_t line = 0;
  size_t column = 0;

  // "{message} at line {line} column {column}"
  std::string display() const;
};

// What an object holding the same key twice reads as.
enum class DuplicateKeys {
  Error,      // refused: "duplicate field `k`", pointing at the second key
  LastWins,   // one member, at the first key's place, with the last value
  FirstWins,  // one member with the first value; later ones are dropped
  // Every member is kept, in text order. Only for readers that must see the
  // repetition themselves; lookups by key on such an object find the first.
  KeepAll,
};

inline constexpr size_t kJsonMaxDepth = 128;

// JSON's whitespace: space, tab, line feed, carriage return.
constexpr bool is_json_ws(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first offset at or after `pos` that is not JSON whitespace.
inline size_t skip_json_ws(std::string_view s, size_t pos) noexcept {
  while (pos < s.size() && is_json_ws(s[pos])) ++pos;
  return pos;
}

struct JsonReadOptions {
  size_t max_depth = kJsonMaxDepth;
  DuplicateKeys duplicates = DuplicateKeys::Error;
};

// Reads one JSON value filling the whole text (whitespace aside); anything
// after it fails with "trailing characters".
Result<nlohmann::ordered_json, JsonError> json_read(std::string_view text, JsonReadOptions options = {});

// Validates exactly one value starting at `pos` (after optional whitespace)
// and returns the offset just past its last character. What follows is not
// looked at, so a caller can keep a member's raw text verbatim. Error
// positions are relative to the start of `text`.
Result<size_t, JsonError> json_value_extent(std::string_view text, size_t pos, JsonReadOptions options = {});

// An error pointing at byte offset `offset` of `text` (offset == size means
// end of input); for readers that find a problem after the syntax is known
// to be good, such as a value of the wrong type.
JsonError json_error_at(std::string_view text, size_t offset, std::string message);

// Type-strict equality: null, booleans and strings by value; numbers only
// within the same class (see above; a non-negative number_integer built in
// code counts as the unsigned class), so 1 != 1.0 and 1e3 != 1000; arrays
// pairwise in order; objects as sets of keys with equal values, whatever
// the member order.
bool json_strict_equal(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

// Compact text of a value (no whitespace). Invalid UTF-8 in strings built in
// code is written as U+FFFD rather than failing.
std::string json_write(const nlohmann::ordered_json& value);

}  // namespace zor

namespace zor {

// The characters of a JSON string's content (the text between its quotes):
// escapes decoded, a surrogate pair joined into one character. False on an
// unknown or short escape or a lone surrogate (`out` then holds a prefix).
// The content's bytes are not checked for UTF-8 or control characters.
bool json_unescape(std::string_view content, std::string& out);

}  // namespace zor
