#include "querda/join.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "querda/row_key.h"

namespace zor::querda {

namespace {

constexpr std::string_view kSortMerge = "sort-merge";
constexpr std::string_view kBroadcastHash = "broadcast-hash";

uint64_t add_saturating(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// The joined rows built so far and the payload bytes they hold.
class JoinOutput {
 public:
  JoinOutput(uint64_t budget, std::string_view label) : budget_(budget), label_(label) {}

  Result<void, QuerdaQueryError> emit(const ResultRow* left, const ResultRow* right) {
    ResultRow row = encode_joined_row(left, right);
    bytes_ = add_saturating(bytes_, row.payload.size());
    if (bytes_ > budget_) return Err(QuerdaQueryError::join_memory(budget_, std::string(label_)));
    rows_.push_back(std::move(row));
    return {};
  }
  std::vector<ResultRow> take() { return std::move(rows_); }

 private:
  uint64_t budget_;
  std::string_view label_;
  uint64_t bytes_ = 0;
  std::vector<ResultRow> rows_;
};

struct Keyed {
  std::string key;
  ResultRow row;
};

// Splits rows into keyed entries and keyless rows, both in input order.
void split(std::vector<ResultRow>& rows, const JoinKeyMode& mode, std::vector<Keyed>& keyed,
           std::vector<ResultRow>& keyless) {
  for (ResultRow& r : rows) {
    if (auto k = row_key(r, mode)) {
      keyed.push_back(Keyed{std::move(*k), std::move(r)});
    } else {
      keyless.push_back(std::move(r));
    }
  }
}

// The build side of a hash join: per key the rows in build order, keys in
// first-seen order.
struct JoinTable {
  struct BuildRow {
    ResultRow row;
    bool matched = false;
  };
  std::unordered_map<std::string, size_t> index;
  std::vector<std::vector<BuildRow>> groups;

  Result<void, QuerdaQueryError> build(std::vector<Keyed>& keyed, uint64_t budget) {
    uint64_t total = 0;
    for (Keyed& e : keyed) {
      total = add_saturating(total, add_saturating(e.key.size(), add_saturating(e.row.payload.size(), 64)));
      if (total > budget) return Err(QuerdaQueryError::join_memory(budget, std::string(kBroadcastHash)));
      auto [it, fresh] = index.try_emplace(std::move(e.key), groups.size());
      if (fresh) groups.emplace_back();
      groups[it->second].push_back(BuildRow{std::move(e.row), false});
    }
    return {};
  }
  std::vector<BuildRow>* find(const std::string& key) {
    auto it = index.find(key);
    return it == index.end() ? nullptr : &groups[it->second];
  }
};

}  // namespace

Result<std::vector<ResultRow>, QuerdaQueryError> sort_merge_join(std::vector<ResultRow> left,
                                                                std::vector<ResultRow> right, const JoinKeyMode& mode,
                                                                JoinKind kind, uint64_t budget) {
  const bool keep_left = kind == JoinKind::LeftOuter || kind == JoinKind::FullOuter;
  const bool keep_right = kind == JoinKind::RightOuter || kind == JoinKind::FullOuter;
  std::vector<Keyed> lk, rk;
  std::vector<ResultRow> ln, rn;
  split(left, mode, lk, ln);
  split(right, mode, rk, rn);
  auto by_key = [](const Keyed& a, const Keyed& b) { return a.key < b.key; };
  std::stable_sort(lk.begin(), lk.end(), by_key);
  std::stable_sort(rk.begin(), rk.end(), by_key);
  JoinOutput out(budget, kSortMerge);
  size_t i = 0, j = 0;
  while (i < lk.size() && j < rk.size()) {
    const int c = lk[i].key.compare(rk[j].key);
    if (c < 0) {
      if (keep_left) ZOR_TRY(out.emit(&lk[i].row, nullptr));
      ++i;
    } else if (c > 0) {
      if (keep_right) ZOR_TRY(out.emit(nullptr, &rk[j].row));
      ++j;
    } else {
      size_t ie = i, je = j;
      while (ie < lk.size() && lk[ie].key == lk[i].key) ++ie;
      while (je < rk.size() && rk[je].key == rk[j].key) ++je;
      for (size_t a = i; a < ie; ++a)
        for (size_t b = j; b < je; ++b) ZOR_TRY(out.emit(&lk[a].row, &rk[b].row));
      i = ie;
      j = je;
    }
  }
  if (keep_left) {
    for (; i < lk.size(); ++i) ZOR_TRY(out.emit(&lk[i].row, nullptr));
    for (const ResultRow& r : ln) ZOR_TRY(out.emit(&r, nullptr));
  }
  if (keep_right) {
    for (; j < rk.size(); ++j) ZOR_TRY(out.emit(nullptr, &rk[j].row));
    for (const ResultRow& r : rn) ZOR_TRY(out.emit(nullptr, &r));
  }
  return out.take();
}

Result<std::vector<ResultRow>, QuerdaQueryError> hash_join(std::vector<ResultRow> first, std::vector<ResultRow> second,
                                                          const JoinKeyMode& mode, bool keep_unmatched, bool swapped,
                                                          uint64_t budget) {
  std::vector<Keyed> keyed;
  std::vector<ResultRow> keyless;
  split(first, mode, keyed, keyless);
  if (!keep_unmatched) keyless.clear();
  JoinTable table;
  ZOR_TRY(table.build(keyed, budget));
  keyed.clear();
  JoinOutput out(budget, kBroadcastHash);
  auto emit_pair = [&](const ResultRow* build, const ResultRow* probe) {
    return swapped ? out.emit(probe, build) : out.emit(build, probe);
  };
  for (const ResultRow& probe : second) {
    const auto key = row_key(probe, mode);
    if (!key) continue;
    auto* group = table.find(*key);
    if (group == nullptr) continue;
    for (auto& b : *group) {
      b.matched = true;
      ZOR_TRY(emit_pair(&b.row, &probe));
    }
  }
  if (keep_unmatched) {
    for (const auto& group : table.groups)
      for (const auto& b : group)
        if (!b.matched) ZOR_TRY(emit_pair(&b.row, nullptr));
    for (const ResultRow& r : keyless) ZOR_TRY(emit_pair(&r, nullptr));
  }
  return out.take();
}

Result<std::vector<ResultRow>, QuerdaQueryError> full_outer_hash_join(std::vector<ResultRow> left,
                                                                     std::vector<ResultRow> right,
                                                                     const JoinKeyMode& mode, uint64_t budget) {
  std::vector<Keyed> keyed;
  std::vector<ResultRow> keyless;
  split(right, mode, keyed, keyless);
  JoinTable table;
  ZOR_TRY(table.build(keyed, budget));
  keyed.clear();
  JoinOutput out(budget, kBroadcastHash);
  for (const ResultRow& l : left) {
    const auto key = row_key(l, mode);
    auto* group = key ? table.find(*key) : nullptr;
    if (group == nullptr) {
      ZOR_TRY(out.emit(&l, nullptr));
      continue;
    }
    for (auto& b : *group) {
      b.matched = true;
      ZOR_TRY(out.emit(&l, &b.row));
    }
  }
  for (const auto& group : table.groups)
    for (const auto& b : group)
      if (!b.matched) ZOR_TRY(out.emit(nullptr, &b.row));
  for (const ResultRow& r : keyless) ZOR_TRY(out.emit(nullptr, &r));
  return out.take();
}

Result<std::vector<ResultRow>, QuerdaQueryError> aggregate_distinct(const std::vector<ResultRow>& rows,
                                                                   const std::optional<JoinKeyMode>& group_by,
                                                                   std::string_view field_path) {
  if (group_by && group_by->kind == JoinKeyMode::Kind::Field) return Err(field_group_refused(*group_by));
  std::map<std::string, std::pair<std::optional<GroupKey>, std::set<std::string>>> buckets;
  const FieldPath path(field_path);
  for (const ResultRow& r : rows) {
    auto text = path.projection(r);
    if (!text) continue;
    if (!group_by) {
      buckets[std::string()].second.insert(std::move(*text));
      continue;
    }
    auto key = *row_key(r, *group_by);
    auto it = buckets.find(key);
    if (it == buckets.end()) it = buckets.emplace(std::move(key), std::make_pair(group_key_for(r, *group_by), std::set<std::string>{})).first;
    it->second.second.insert(std::move(*text));
  }
  if (!group_by && buckets.empty()) buckets[std::string()];
  std::vector<ResultRow> out;
  out.reserve(buckets.size());
  for (const auto& [key, b] : buckets)
    out.push_back(encode_aggregate_row(
        b.first, AggregateValue{AggregateValue::Kind::DistinctCount, static_cast<uint64_t>(b.second.size()), std::nullopt}));
  return out;
}

}  // namespace zor::querda
