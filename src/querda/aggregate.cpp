#include "querda/aggregate.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>

#include "querda/row_key.h"

namespace zor::querda {

namespace {

// Buckets by key bytes in ascending unsigned byte order; the group key is
// taken from the row that created the bucket.
template <class State>
struct Buckets {
  std::map<std::string, std::pair<std::optional<GroupKey>, State>> map;

  State& at(const ResultRow& row, const std::optional<JoinKeyMode>& group_by) {
    if (!group_by) return map[std::string()].second;
    auto key = *row_key(row, *group_by);
    auto it = map.find(key);
    if (it == map.end()) it = map.emplace(std::move(key), std::make_pair(group_key_for(row, *group_by), State{})).first;
    return it->second.second;
  }
};

uint64_t add_one(uint64_t c) { return c == UINT64_MAX ? c : c + 1; }

// IEEE 754 totalOrder as an integer order: negative NaN first, then -inf ..
// -0, +0 .. +inf, positive NaN last.
int64_t total_order_key(double d) {
  const auto bits = std::bit_cast<int64_t>(d);
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

std::optional<double> reduce(std::vector<double>& xs, const ReductionKind& kind) {
  if (xs.empty()) return std::nullopt;
  switch (kind.kind) {
    case ReductionKind::Kind::Min:
    case ReductionKind::Kind::Max: {
      const bool min = kind.kind == ReductionKind::Kind::Min;
      double best = xs[0];
      for (size_t i = 1; i < xs.size(); ++i) {
        const double x = xs[i];
        if (std::isnan(x)) continue;
        if (std::isnan(best) || (min ? x < best : x > best)) best = x;
      }
      return best;
    }
    case ReductionKind::Kind::Percentile: {
      std::sort(xs.begin(), xs.end(), [](double a, double b) { return total_order_key(a) < total_order_key(b); });
      double p = kind.p;
      if (!std::isnan(p)) p = std::clamp(p, 0.0, 1.0);
      const double at = std::floor(p * static_cast<double>(xs.size() - 1));
      // Saturating conversion: NaN and negatives give 0.
      size_t idx = 0;
      if (at > 0) idx = at >= static_cast<double>(xs.size() - 1) ? xs.size() - 1 : static_cast<size_t>(at);
      return xs[idx];
    }
  }
  return std::nullopt;
}

AggregateValue::Kind value_kind(ReductionKind k) {
  switch (k.kind) {
    case ReductionKind::Kind::Min: return AggregateValue::Kind::Min;
    case ReductionKind::Kind::Max: return AggregateValue::Kind::Max;
    case ReductionKind::Kind::Percentile: return AggregateValue::Kind::Percentile;
  }
  return AggregateValue::Kind::Min;
}

bool groups_by_field(const std::optional<JoinKeyMode>& g) { return g && g->kind == JoinKeyMode::Kind::Field; }

}  // namespace

Result<std::vector<ResultRow>, QuerdaQueryError> aggregate_count(std::vector<ResultRow> rows,
                                                                const std::optional<JoinKeyMode>& group_by) {
  if (groups_by_field(group_by)) return Err(field_group_refused(*group_by));
  Buckets<uint64_t> b;
  if (!group_by) b.map[std::string()];
  for (const ResultRow& r : rows) {
    uint64_t& c = b.at(r, group_by);
    c = add_one(c);
  }
  std::vector<ResultRow> out;
  out.reserve(b.map.size());
  for (auto& [key, gs] : b.map)
    out.push_back(encode_aggregate_row(gs.first, AggregateValue{AggregateValue::Kind::Count, gs.second, std::nullopt}));
  return out;
}

Result<std::vector<ResultRow>, QuerdaQueryError> aggregate_numeric(std::vector<ResultRow> rows,
                                                                  const std::optional<JoinKeyMode>& group_by,
                                                                  std::string_view field_path, NumericKind kind) {
  if (groups_by_field(group_by)) return Err(field_group_refused(*group_by));
  struct Acc {
    double sum = 0.0;
    uint64_t n = 0;
  };
  Buckets<Acc> b;
  const FieldPath path(field_path);
  for (const ResultRow& r : rows) {
    const auto x = path.numeric(r);
    if (!x) continue;
    Acc& a = b.at(r, group_by);
    a.sum += *x;
    a.n = add_one(a.n);
  }
  if (!group_by && b.map.empty()) b.map[std::string()];
  std::vector<ResultRow> out;
  out.reserve(b.map.size());
  for (auto& [key, gs] : b.map) {
    const Acc& a = gs.second;
    AggregateValue v;
    if (kind == NumericKind::Sum) {
      v = AggregateValue{AggregateValue::Kind::Sum, 0, a.sum};
    } else {
      v = AggregateValue{AggregateValue::Kind::Avg, 0,
                         a.n == 0 ? std::nullopt : std::optional<double>(a.sum / static_cast<double>(a.n))};
    }
    out.push_back(encode_aggregate_row(gs.first, v));
  }
  return out;
}

Result<std::vector<ResultRow>, QuerdaQueryError> aggregate_reduction(std::vector<ResultRow> rows,
                                                                    const std::optional<JoinKeyMode>& group_by,
                                                                    std::string_view field_path, ReductionKind kind) {
  if (groups_by_field(group_by)) return Err(field_group_refused(*group_by));
  Buckets<std::vector<double>> b;
  const FieldPath path(field_path);
  for (const ResultRow& r : rows) {
    const auto x = path.numeric(r);
    if (!x) continue;
    b.at(r, group_by).push_back(*x);
  }
  if (!group_by && b.map.empty()) b.map[std::string()];
  std::vector<ResultRow> out;
  out.reserve(b.map.size());
  for (auto& [key, gs] : b.map)
    out.push_back(encode_aggregate_row(gs.first, AggregateValue{value_kind(kind), 0, reduce(gs.second, kind)}));
  return out;
}

}  // namespace zor::querda
