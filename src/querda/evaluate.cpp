#include "querda/evaluate.h"

#include "querda/aggregate.h"
#include "querda/filter.h"
#include "querda/join.h"
#include "querda/window.h"

namespace zor::querda {

namespace {

using Rows = Result<std::vector<ResultRow>, QuerdaQueryError>;

struct Evaluator {
  const ChainReader& reader;

  Rows operator()(const AtRead& o) const {
    std::vector<ResultRow> out;
    if (auto p = reader.read_at(o.origin, o.seq)) out.push_back(ResultRow{o.origin, o.seq, std::move(*p)});
    return out;
  }
  Rows operator()(const BetweenRead& o) const {
    // A range with start above end holds nothing; the reader gives nothing.
    std::vector<ResultRow> out;
    for (auto& [seq, payload] : reader.read_range(o.origin, o.start, o.end))
      out.push_back(ResultRow{o.origin, seq, std::move(payload)});
    return out;
  }
  Rows operator()(const LatestRead& o) const {
    std::vector<ResultRow> out;
    const auto tip = reader.latest_seq(o.origin);
    if (!tip) return out;
    if (auto p = reader.read_at(o.origin, *tip)) out.push_back(ResultRow{o.origin, *tip, std::move(*p)});
    return out;
  }
  Rows operator()(const Filter& o) const {
    if (const auto* range = std::get_if<BetweenRead>(&o.input->op)) return filter_range(reader, *range, o.predicate);
    auto in = ZOR_TRY(evaluate_node(*o.input, reader));
    return filter_rows(std::move(in), o.predicate);
  }
  Rows operator()(const LineageEmit& o) const {
    std::vector<ResultRow> out;
    out.reserve(o.entries.size());
    for (const LineageEntry& e : o.entries) out.push_back(ResultRow{e.origin, e.tip_seq.value_or(0), Bytes()});
    return out;
  }
  Rows operator()(const AggregateCount& o) const {
    auto in = ZOR_TRY(evaluate_node(*o.input, reader));
    return aggregate_count(std::move(in), o.group_by);
  }
  Rows operator()(const AggregateNumeric& o) const {
    auto in = ZOR_TRY(evaluate_node(*o.input, reader));
    return aggregate_numeric(std::move(in), o.group_by, o.field_path, o.kind);
  }
  Rows operator()(const AggregateReduction& o) const {
    auto in = ZOR_TRY(evaluate_node(*o.input, reader));
    return aggregate_reduction(std::move(in), o.group_by, o.field_path, o.kind);
  }
  Rows operator()(const AggregateDistinct& o) const {
    auto in = ZOR_TRY(evaluate_node(*o.input, reader));
    return aggregate_distinct(in, o.group_by, o.field_path);
  }
  Rows operator()(const Window& o) const {
    auto in = ZOR_TRY(evaluate_node(*o.input, reader));
    return tumbling_window(std::move(in), o.size);
  }
  Rows operator()(const HashJoin& o) const {
    auto left = ZOR_TRY(evaluate_node(*o.left, reader));
    auto right = ZOR_TRY(evaluate_node(*o.right, reader));
    if (o.strategy == JoinStrategy::SortMerge) return sort_merge_join(std::move(left), std::move(right), o.key_mode, o.kind);
    switch (o.kind) {
      case JoinKind::Inner: return hash_join(std::move(left), std::move(right), o.key_mode, false, false);
      case JoinKind::LeftOuter: return hash_join(std::move(left), std::move(right), o.key_mode, true, false);
      case JoinKind::RightOuter: return hash_join(std::move(right), std::move(left), o.key_mode, true, true);
      case JoinKind::FullOuter: return full_outer_hash_join(std::move(left), std::move(right), o.key_mode);
    }
    return std::vector<ResultRow>{};
  }
  Rows operator()(const NotYetImplemented& o) const {
    return Err(QuerdaQueryError::planner("operator not yet implemented: " + o.detail));
  }
};

}  // namespace

Result<std::vector<ResultRow>, QuerdaQueryError> evaluate_node(const OperatorNode& node, const ChainReader& reader) {
  return std::visit(Evaluator{reader}, node.op);
}

}  // namespace zor::querda
