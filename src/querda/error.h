// The failure of a Querda query: twelve variants, each with its display text
// and the stable kind name the host bindings attach to the exception they
// raise. The local executor builds four of them (planner, executor on node
// 0, join memory, cancelled); the others belong to the distributed query.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zor::querda {

using SeqNum = uint64_t;

// start inclusive, end exclusive; shown as SeqNum(5)..SeqNum(9).
struct SeqRange {
  SeqNum start = 0;
  SeqNum end = 0;
  friend bool operator==(const SeqRange&, const SeqRange&) = default;
};
std::string seq_range_text(const SeqRange& r);
// "[SeqNum(0)..SeqNum(4), SeqNum(12)..SeqNum(20)]", "[]" when empty.
std::string seq_ranges_text(const std::vector<SeqRange>& rs);

enum class QueryBudgetKind : uint8_t { MaxRows = 0, MaxDuration = 1, MaxBytesScanned = 2 };
std::string_view budget_name(QueryBudgetKind k);

struct QuerdaQueryError {
  enum class Kind : uint8_t {
    HistoricalRangeUnavailable,  // chain; requested; available
    LineageMaxDepthExceeded,     // origin (chain); max_depth (count)
    LineageCycleDetected,        // start (chain); count = cycle length
    JoinMemoryExceeded,          // count = threshold bytes; text = join label
    QueryBudgetExceeded,         // budget; used (count); limit
    PartialResult,               // text = reason; count = rows
    PlannerError,                // text
    ExecutorError,               // node (chain); text
    NoCapableHolder,             // chain; text = requirement
    AmbiguousDiscovery,          // count = matching origins; text = predicate
    QueryCancelled,
    Unauthorized,
  };
  Kind kind = Kind::PlannerError;
  uint64_t chain = 0;  // a chain, origin or node id, shown in hexadecimal
  uint64_t count = 0;  // shown in decimal
  uint64_t limit = 0;
  QueryBudgetKind budget = QueryBudgetKind::MaxRows;
  SeqRange requested;
  std::vector<SeqRange> available;
  std::string text;

  static QuerdaQueryError planner(std::string message);
  static QuerdaQueryError executor(uint64_t node, std::string message);
  static QuerdaQueryError join_memory(uint64_t threshold, std::string join);
  static QuerdaQueryError cancelled();

  // The message with its fields filled in, e.g. "planner error: {}",
  // "join memory exceeded threshold=268435456 bytes for broadcast-hash".
  std::string display() const;
  // "planner_error", ...; "unknown" for Unauthorized.
  std::string_view kind_name() const;
  friend bool operator==(const QuerdaQueryError&, const QuerdaQueryError&) = default;
};

// The name the executor Parts know the failure by.
using MeshError = QuerdaQueryError;

}  // namespace zor::querda
