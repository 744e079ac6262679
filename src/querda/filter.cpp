#include "querda/filter.h"

#include <charconv>

#include "capability/predicate/predicate_eval.h"
#include "capability/predicate/wire.h"

namespace zor::querda {

void RowView::read(const ResultRow& row) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) origin_buf_[i] = kHex[(row.origin >> (60 - 4 * i)) & 0xF];
  origin_ = std::string_view(origin_buf_, 16);
  const auto r = std::to_chars(seq_buf_, seq_buf_ + sizeof seq_buf_, row.seq);
  seq_ = std::string_view(seq_buf_, static_cast<size_t>(r.ptr - seq_buf_));
  leaves_.read(row.payload.view());
}

std::optional<std::string_view> RowView::metadata_value(std::string_view key) const {
  if (auto v = leaves_.last(key)) return v;
  if (key == "origin") return origin_;
  if (key == "seq") return seq_;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> RowView::entries() const {
  std::vector<std::pair<std::string, std::string>> out = {{"origin", std::string(origin_)}, {"seq", std::string(seq_)}};
  for (size_t i = 0; i < leaves_.size(); ++i) out.emplace_back(leaves_.name(i), leaves_.text(i));
  return out;
}

bool row_matches(const capability::Predicate& p, RowView& view, const ResultRow& row) {
  view.read(row);
  return capability::eval::planned(p, view);
}

Result<std::vector<ResultRow>, QuerdaQueryError> filter_rows(std::vector<ResultRow> rows,
                                                            const capability::PredicateWire& predicate) {
  auto tree = capability::from_wire(predicate);
  if (!tree) return Err(QuerdaQueryError::planner("Filter predicate rebuild failed: " + tree.error().display()));
  RowView view;
  std::vector<ResultRow> out;
  for (ResultRow& row : rows)
    if (row_matches(*tree, view, row)) out.push_back(std::move(row));
  return out;
}

}  // namespace zor::querda
