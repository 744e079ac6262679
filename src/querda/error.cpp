#include "querda/error.h"

#include "base/hex.h"

namespace zor::querda {

namespace {
std::string hex(uint64_t v) { return hex_0x(v); }
}  // namespace

std::string seq_range_text(const SeqRange& r) {
  return "SeqNum(" + std::to_string(r.start) + ")..SeqNum(" + std::to_string(r.end) + ")";
}

std::string seq_ranges_text(const std::vector<SeqRange>& rs) {
  std::string out = "[";
  for (size_t i = 0; i < rs.size(); ++i) {
    if (i) out += ", ";
    out += seq_range_text(rs[i]);
  }
  return out + "]";
}

std::string_view budget_name(QueryBudgetKind k) {
  switch (k) {
    case QueryBudgetKind::MaxRows: return "MaxRows";
    case QueryBudgetKind::MaxDuration: return "MaxDuration";
    case QueryBudgetKind::MaxBytesScanned: return "MaxBytesScanned";
  }
  return "MaxRows";
}

QuerdaQueryError QuerdaQueryError::planner(std::string message) {
  QuerdaQueryError e;
  e.kind = Kind::PlannerError;
  e.text = std::move(message);
  return e;
}
QuerdaQueryError QuerdaQueryError::executor(uint64_t node, std::string message) {
  QuerdaQueryError e;
  e.kind = Kind::ExecutorError;
  e.chain = node;
  e.text = std::move(message);
  return e;
}
QuerdaQueryError QuerdaQueryError::join_memory(uint64_t threshold, std::string join) {
  QuerdaQueryError e;
  e.kind = Kind::JoinMemoryExceeded;
  e.count = threshold;
  e.text = std::move(join);
  return e;
}
QuerdaQueryError QuerdaQueryError::cancelled() {
  QuerdaQueryError e;
  e.kind = Kind::QueryCancelled;
  return e;
}

std::string QuerdaQueryError::display() const {
  const std::string n = std::to_string(count);
  switch (kind) {
    case Kind::HistoricalRangeUnavailable:
      return "no holder for chain " + hex(chain) + " seq range " + seq_range_text(requested) +
             " (available: " + seq_ranges_text(available) + ")";
    case Kind::LineageMaxDepthExceeded: return "lineage walk for " + hex(chain) + " exceeded max_depth=" + n;
    case Kind::LineageCycleDetected:
      return "lineage cycle detected starting at " + hex(chain) + "; cycle length=" + n;
    case Kind::JoinMemoryExceeded: return "join memory exceeded threshold=" + n + " bytes for " + text;
    case Kind::QueryBudgetExceeded:
      return "query budget exceeded (" + std::string(budget_name(budget)) + "): used=" + n +
             " limit=" + std::to_string(limit);
    case Kind::PartialResult: return "partial result: " + text + " (" + n + " rows)";
    case Kind::PlannerError: return "planner error: " + text;
    case Kind::ExecutorError: return "executor error on node " + hex(chain) + ": " + text;
    case Kind::NoCapableHolder: return "no node holds chain " + hex(chain) + " matching the requirement: " + text;
    case Kind::AmbiguousDiscovery: return "discovered predicate is ambiguous (" + n + " origins match): " + text;
    case Kind::QueryCancelled: return "query cancelled";
    case Kind::Unauthorized: return "caller is not authorized to read one of the chains in this query";
  }
  return {};
}

std::string_view QuerdaQueryError::kind_name() const {
  static constexpr std::string_view kNames[] = {
      "historical_range_unavailable", "lineage_max_depth_exceeded", "lineage_cycle_detected",
      "join_memory_exceeded",         "query_budget_exceeded",      "partial_result",
      "planner_error",                "executor_error",             "no_capable_holder",
      "ambiguous_discovery",          "query_cancelled",            "unknown"};
  return kNames[static_cast<size_t>(kind)];
}

}  // namespace zor::querda
