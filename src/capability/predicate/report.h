// Predicate outcomes over many candidates, and the removal of metadata
// values from their explanations before they are shown or passed on.
//
// A debug report counts, per distinct clause label, how often a traced
// evaluation reached a node with that label and how often it was true
// (clauses skipped by a short-circuit add nothing). Redaction rewrites the
// labels MetadataEquals(k=v), MetadataMatches(k contains "p") and
// MetadataNumericAtLeast(k >= n) whose key k is listed, replacing the part
// after the separator with <redacted>, and merges entries that become equal.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "capability/predicate/predicate.h"
#include "capability/predicate/wire_json.h"

namespace zor::capability {

struct ClauseStats {
  uint64_t evaluated = 0;
  uint64_t matched = 0;
  friend bool operator==(const ClauseStats&, const ClauseStats&) = default;
};

struct DebugReport {
  std::map<std::string, ClauseStats> clause_stats;  // by label, byte order
  uint64_t matched = 0;
  uint64_t total_candidates = 0;
};

// One traced evaluation per candidate, whose tag texts are already parsed.
struct Candidate {
  std::vector<Tag> tags;
  MetadataMap metadata;
};
DebugReport aggregate_debug_report(const Predicate& p, const std::vector<Candidate>& candidates);

// {"clause_stats":[{"evaluated":n,"label":"...","matched":n}],"matched":n,"total_candidates":n}
std::string report_json(const DebugReport& r);

using RedactionKeys = std::set<std::string, std::less<>>;

// The label with the value of a listed metadata key replaced; every other
// label unchanged. Keys may hold the separator: the occurrences of the
// separator are tried left to right and the first preceding text that is
// listed is the key.
std::string redact_label(std::string_view label, const RedactionKeys& keys);

// A report text rebuilt with redacted labels (entries merged, sorted, other
// members dropped; a count that is not a non-negative integer reads as 0).
// Fails when the text is not JSON, is not an object with a "clause_stats"
// array, or an entry lacks a string "label".
Result<std::string, std::string> redact_report_json(std::string_view report, const RedactionKeys& keys);
// A trace text rebuilt node by node with redacted labels: every node becomes
// {"children":[...],"label":"...","result":...}; a missing label is "", a
// missing result null, missing children []. Fails only when the text is not
// JSON.
Result<std::string, std::string> redact_trace_json(std::string_view trace, const RedactionKeys& keys);

}  // namespace zor::capability
