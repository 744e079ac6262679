// The query plan: a tree of operator nodes over chain events, and the row
// every operator takes and gives.
//
// A chain event is (origin, seq, payload): origin a 64-bit chain id, seq its
// position. Every input of an operator is a child node its parent owns, so a
// plan is a tree; evaluating it neither changes nor consumes it.
//
// Keys are compared as unsigned byte strings, and integer keys are
// little-endian, so grouped aggregates, distinct counts and sort-merge joins
// come out in the little-endian byte order of the key (seq 256 before seq 1).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/duration.h"
#include "capability/predicate/wire.h"

namespace zor::querda {

struct ResultRow {
  uint64_t origin = 0;
  uint64_t seq = 0;
  Bytes payload;  // the event body, or a sentinel record of an operator
  friend bool operator==(const ResultRow&, const ResultRow&) = default;
};

// How a row is keyed: by its origin, its seq, both, or a field of its JSON
// payload named by a dotted path ("origin", "seq" and "origin,seq" act as
// the three modes).
struct JoinKeyMode {
  enum class Kind : uint8_t { Origin = 0, Seq = 1, OriginSeq = 2, Field = 3 };
  Kind kind = Kind::Origin;
  std::string path;  // Field only
  static JoinKeyMode origin() { return {Kind::Origin, {}}; }
  static JoinKeyMode seq() { return {Kind::Seq, {}}; }
  static JoinKeyMode origin_seq() { return {Kind::OriginSeq, {}}; }
  static JoinKeyMode field(std::string p) { return {Kind::Field, std::move(p)}; }
  friend bool operator==(const JoinKeyMode&, const JoinKeyMode&) = default;
};

enum class JoinKind : uint8_t { Inner = 0, LeftOuter = 1, RightOuter = 2, FullOuter = 3 };
enum class JoinStrategy : uint8_t { HashBroadcast = 0, SortMerge = 1 };
enum class LineageDirection : uint8_t { Back = 0, Forward = 1 };
enum class NumericKind : uint8_t { Sum = 0, Avg = 1 };

struct ReductionKind {
  enum class Kind : uint8_t { Min = 0, Max = 1, Percentile = 2 };
  Kind kind = Kind::Min;
  double p = 0.0;  // Percentile only
};

struct LineageEntry {
  uint64_t origin = 0;
  uint32_t depth = 0;
  std::optional<uint64_t> tip_seq;
};

struct CostEstimate {
  uint64_t bandwidth_bytes = 0;
  uint64_t latency_ms = 0;
};

struct OperatorNode;
using NodePtr = std::unique_ptr<OperatorNode>;

struct AtRead {
  uint64_t origin = 0;
  uint64_t seq = 0;
};
// start <= seq < end.
struct BetweenRead {
  uint64_t origin = 0;
  uint64_t start = 0;
  uint64_t end = 0;
};
struct LatestRead {
  uint64_t origin = 0;
};
struct Filter {
  NodePtr input;
  capability::PredicateWire predicate;
};
struct LineageEmit {
  uint64_t origin = 0;
  LineageDirection direction = LineageDirection::Back;
  std::vector<LineageEntry> entries;
};
// group_by absent: all rows form one bucket.
struct AggregateCount {
  NodePtr input;
  std::optional<JoinKeyMode> group_by;
};
struct AggregateNumeric {
  NodePtr input;
  std::optional<JoinKeyMode> group_by;
  std::string field_path;
  NumericKind kind = NumericKind::Sum;
};
struct AggregateReduction {
  NodePtr input;
  std::optional<JoinKeyMode> group_by;
  std::string field_path;
  ReductionKind kind;
};
struct AggregateDistinct {
  NodePtr input;
  std::optional<JoinKeyMode> group_by;
  std::string field_path;
};
// Tumbling buckets of `size` seqs.
struct Window {
  NodePtr input;
  uint64_t size = 0;
};
struct HashJoin {
  NodePtr left;
  NodePtr right;
  JoinKeyMode key_mode;
  JoinKind kind = JoinKind::Inner;
  JoinStrategy strategy = JoinStrategy::HashBroadcast;
  Duration watermark;  // carried, never read: joins are snapshot results
};
struct NotYetImplemented {
  std::string detail;
  NodePtr input;  // may be null
};

// In the variant order of the plan encoding.
using QueryOperator = std::variant<AtRead, BetweenRead, LatestRead, Filter, LineageEmit, AggregateCount,
                                   AggregateNumeric, AggregateReduction, AggregateDistinct, Window, HashJoin,
                                   NotYetImplemented>;

struct OperatorNode {
  QueryOperator op;
  std::vector<uint64_t> target_nodes;  // for planners and the cache key only
  CostEstimate cost;
};

// A node owning `op`, with no target nodes and a zero cost.
template <class Op>
NodePtr node(Op op) {
  return std::make_unique<OperatorNode>(OperatorNode{QueryOperator(std::move(op)), {}, {}});
}

// The query handed to the executor: the plan and two words that take part
// in the cache key only.
struct MeshQuery {
  NodePtr root;
  uint64_t extra0 = 0;
  uint64_t extra1 = 0;
};

}  // namespace zor::querda
