// Why a candidate passed or failed: one-line labels per predicate node, the
// traced evaluation, and the where header (the canonical flat JSON of a
// predicate attached to a request).
//
// Labels describe one node, never its children:
//   Exists(hardware.gpu)   Equals(hardware.gpu=nvidia)
//   NumericInRange(hardware.cpu_cores in [2, 8])
//   StringMatches(software.model contains "abc")   And(3 clauses)   Not
// Numbers are the shortest decimal that reads back, never in exponent form,
// without a fraction when whole (24, 0.5); NaN, inf, -inf. Prefixes and
// patterns are quoted with escapes; values, versions and keys are not. The
// metadata labels' exact shapes are what the redaction of metadata values
// recognises, so they must follow these templates byte for byte.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "capability/predicate/predicate.h"

namespace zor::capability {

struct PredicateTrace {
  std::string label;
  bool result = false;
  // The children that were visited, in visiting order (cheapest first; the
  // deciding child is the last).
  std::vector<PredicateTrace> children;
  friend bool operator==(const PredicateTrace&, const PredicateTrace&) = default;
};

std::string node_label(const Predicate& p);
// A float as labels write it.
std::string label_number(double v);

// The planned evaluation, recording every visited node. Each Not layer is a
// node of its own. The bool equals the root trace's result.
std::pair<bool, PredicateTrace> evaluate_with_trace(const Predicate& p, const PredicateContext& ctx);

// {"children":[...],"label":"...","result":true}: compact, members in
// ascending key order.
std::string trace_json(const PredicateTrace& t);

inline constexpr std::string_view kWhereHeaderName = "zor-where";
inline constexpr size_t WHERE_HEADER_MAX_BYTES = 4096;

enum class WhereHeaderError : uint8_t { Parse, TooLong };
// The header value of a predicate given as flat JSON: read, converted to a
// tree, flattened again and written, so any node order of the same tree
// gives the same text. At most WHERE_HEADER_MAX_BYTES bytes.
Result<std::string, WhereHeaderError> where_header_value(std::string_view predicate_json);

}  // namespace zor::capability
