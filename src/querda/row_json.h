// Reading rows' JSON payloads for the query operators, in one validating
// pass over the bytes and without building a document:
//
//   RowLeaves   the scalar leaves of a payload whose top level is an
//               object, as the filter's per-row view needs them: name (the
//               member path joined with "."), text ("true"/"false", the
//               number's JSON text, a string's own characters); null members
//               and arrays add nothing;
//   find_path   the value at a dotted path (each segment a member of an
//               object), for keys, projections and numbers.
//
// Both give exactly what parsing the payload as one JSON value with the
// house reader would: a payload that is not JSON (bad syntax, bad UTF-8, a
// lone surrogate escape, a number beyond the double range, nesting deeper
// than kRowJsonMaxDepth) gives nothing; a member given twice counts with its
// last value; numbers that fit a 64-bit integer keep their digits, others
// are written in the JSON writer's shortest form. A payload whose leaves
// could collide by name (a member name holding a ".", or a member given
// twice) is read through the house reader instead, with members visited in
// ascending name order, so later leaves of the same name win as they should.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zor::querda {

inline constexpr size_t kRowJsonMaxDepth = 128;

class RowLeaves {
 public:
  // Replaces the contents with the leaves of `payload`; false (and no
  // leaves) when it is not JSON or its top level is not an object. Storage
  // is kept between calls.
  bool read(std::string_view payload);

  size_t size() const { return leaves_.size(); }
  std::string_view name(size_t i) const { return view(leaves_[i].name_off, leaves_[i].name_len); }
  std::string_view text(size_t i) const { return view(leaves_[i].text_off, leaves_[i].text_len); }
  // The text of the last leaf named `name`.
  std::optional<std::string_view> last(std::string_view name) const;

 private:
  friend struct LeafScanner;
  struct Leaf {
    size_t name_off, name_len, text_off, text_len;
  };
  std::string_view view(size_t off, size_t len) const { return std::string_view(arena_).substr(off, len); }
  bool read_exact(std::string_view payload);
  std::string arena_;
  std::vector<Leaf> leaves_;
  std::string path_;
};

struct JsonValue {
  enum class Type : uint8_t { Null, False, True, Number, String, Array, Object };
  Type type = Type::Null;
  std::string_view raw;  // the value's text as it stands in the payload
};

// The dotted path split at every "." (an empty text is one empty segment).
std::vector<std::string> split_path(std::string_view path);
// The value reached by `segments` in `payload`; nothing when the payload is
// not JSON, a segment is missing or a value on the way is not an object.
std::optional<JsonValue> find_path(std::string_view payload, const std::vector<std::string>& segments);

// A number's text as the house JSON writer writes the value the reader
// keeps: integers that fit 64 bits as their digits, others as the shortest
// float text ("5.0", "1e+21"). `raw` must be a valid JSON number.
std::string canonical_number(std::string_view raw);
// A number's value as a double (integers to the nearest double).
double number_value(std::string_view raw);
// The compact canonical JSON of a value: members in ascending name order,
// strings with JSON escapes, numbers as canonical_number.
std::string canonical_json(const JsonValue& v);

}  // namespace zor::querda
