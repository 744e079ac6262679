// The event filter of consumer polls: a small tree language in JSON that
// keeps the events whose JSON payload satisfies a condition.
//
//   {"$and": [<filter>, ...]}      every child matches (an empty list: none)
//   {"$or":  [<filter>, ...]}      some child matches (an empty list: none)
//   {"$not": <filter>}             the child does not match
//   {"$eq": {"path": p, "value": v}} or {"$eq": [p, v]}
//   {"path": p, "value": v}        the value at dotted path p equals v
//
// Reading tries the shapes in that order against the whole object and takes
// the first that fits; keys a shape does not know are ignored, a key it
// knows given twice makes that shape not fit. Equality is type-strict
// (json_strict_equal): 1 matches 1, not 1.0 or "1".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace zor::bus {

// The one message for a JSON value that is not a filter; the reasons of the
// individual shapes are not reported.
inline constexpr std::string_view kFilterShapeError = "data did not match any variant of untagged enum Filter";

// A filter that cannot be read: the shape message above, or the JSON
// reader's own text (with line and column) for malformed JSON.
struct FilterError {
  std::string message;
  const std::string& display() const { return message; }
};

// Immutable JSON values are shared between a Filter, its copies and its
// compiled form.
using SharedJson = std::shared_ptr<const nlohmann::ordered_json>;

struct EqCondition {
  std::string path;
  SharedJson value;  // never null
};

class CompiledFilter;

struct Filter {
  enum class Kind { And, Or, Not, EqWrapped, Eq };

  Kind kind = Kind::And;
  std::vector<Filter> children;  // And, Or: the operands; Not: exactly one
  EqCondition condition;         // EqWrapped, Eq

  static Filter all_of(std::vector<Filter> children);
  static Filter any_of(std::vector<Filter> children);
  static Filter negate(Filter child);
  static Filter eq_wrapped(std::string path, nlohmann::ordered_json value);
  static Filter eq(std::string path, nlohmann::ordered_json value);

  // Reads the JSON form. An object holding a key more than once (read with
  // DuplicateKeys::KeepAll) is judged as written.
  static Result<Filter, FilterError> from_json(const nlohmann::ordered_json& value);
  // Reads JSON text: one value, whitespace around it allowed.
  static Result<Filter, FilterError> parse(std::string_view text);

  CompiledFilter compile() const;

  // Same tree, paths and (type-strictly) equal values.
  friend bool operator==(const Filter& a, const Filter& b);
};

// One step of a compiled path. `index` is set when the whole segment is
// decimal digits, optionally after a single "+", and fits 64 bits; it is
// used when the step meets an array, `key` when it meets an object.
struct PathSegment {
  std::string key;
  std::optional<uint64_t> index;

  friend bool operator==(const PathSegment&, const PathSegment&) = default;
};

// An empty path has no segments (the whole payload); otherwise every "."
// separates two segments, empty ones included ("a..b" is a, "", b).
std::vector<PathSegment> split_path(std::string_view path);

// The evaluable form: paths split and indexes parsed once per poll.
class CompiledFilter {
 public:
  enum class Kind { And, Or, Not, Eq };

  bool matches(const nlohmann::ordered_json& payload) const;
  // Parses the payload (one JSON value, whitespace may follow, nesting at
  // most 128 deep) and matches it; anything that does not parse is no match.
  bool matches_payload(std::string_view payload) const;

  Kind kind() const { return kind_; }

 private:
  friend struct Filter;

  Kind kind_ = Kind::And;
  std::vector<CompiledFilter> children_;
  std::vector<PathSegment> path_;
  SharedJson expected_;
};

}  // namespace zor::bus
