// Reading rows' JSON payloads for the query operators, in one validating
// pass over the bytes and without building a document:
//
//   RowLeaves   the scalar leaves of a payload whose top level is an
//               object, as the filter's per-row view needs them: name (the
//               member path joined with "."), text ("true"/"false", the
//               number's JSON text, a string's own characters); null members
//               and arrays add nothing;
//   NamedLeaves the same leaves under a few given names only, for a filter
//               whose predicate asks about those names alone;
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

// The leaves of a payload under a fixed set of names only, as RowLeaves
// gives them, read without recording anything else: members off the way to
// a wanted name are validated and passed over. The whole payload is still
// checked, so one that is not JSON gives no leaves.
class NamedLeaves {
 public:
  static constexpr size_t kMaxNames = 64;
  enum class Outcome : uint8_t {
    Read,       // text() holds what RowLeaves would give
    NotObject,  // not JSON, or not an object at the top: no leaves
    // A wanted name may be reached twice (a member given twice, or a
    // member name holding a "."): only RowLeaves, with its ordering rules,
    // can tell which leaves come first.
    Ambiguous,
  };

  // `names` (at most kMaxNames, repeats allowed) are the dotted leaf names
  // that will be asked about.
  explicit NamedLeaves(std::vector<std::string> names);

  Outcome read(std::string_view payload);
  // The position of `name` in the wanted set, or npos.
  size_t index_of(std::string_view name) const;
  // After Read: the text of the leaf named names()[i], nullopt when there is
  // none (or i is npos). A text may view the payload: valid while it lives.
  std::optional<std::string_view> text(size_t i) const;
  const std::vector<std::string>& names() const { return names_; }

 private:
  friend struct NamedScanner;
  enum class Where : uint8_t { None, Payload, Arena, True, False };
  struct Text {
    Where where = Where::None;
    size_t off = 0, len = 0;
  };
  std::vector<std::string> names_;
  std::vector<Text> found_;
  std::string_view payload_;
  std::string arena_;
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
