#include "querda/filter.h"

#include <algorithm>
#include <charconv>

#include "capability/predicate/predicate_eval.h"
#include "capability/predicate/wire.h"

namespace zor::querda {

namespace {

// The leaf names a predicate can ask a row view about.
void asked_names(const capability::Predicate& p, std::vector<std::string>& out) {
  using capability::PredicateKind;
  switch (p.kind()) {
    case PredicateKind::And:
    case PredicateKind::Or:
      for (const auto& c : p.children()) asked_names(c, out);
      return;
    case PredicateKind::Not: asked_names(p.child(), out); return;
    default: break;
  }
  if (capability::is_metadata_kind(p.kind())) {
    out.push_back(p.fields().key);
  } else if (p.fields().tag.axis == capability::TagAxis::Vaultmere) {
    out.push_back(p.fields().tag.key);
  }
}

}  // namespace

RowView::RowView(const capability::Predicate& p) {
  std::vector<std::string> names;
  asked_names(p, names);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  intrinsic_ = std::binary_search(names.begin(), names.end(), "origin") ||
               std::binary_search(names.begin(), names.end(), "seq");
  if (names.size() <= NamedLeaves::kMaxNames) {
    named_.emplace(std::move(names));
  } else {
    intrinsic_ = true;
  }
}

void RowView::read(uint64_t origin, uint64_t seq, std::string_view payload) {
  if (intrinsic_) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) origin_buf_[i] = kHex[(origin >> (60 - 4 * i)) & 0xF];
    origin_ = std::string_view(origin_buf_, 16);
    const auto r = std::to_chars(seq_buf_, seq_buf_ + sizeof seq_buf_, seq);
    seq_ = std::string_view(seq_buf_, static_cast<size_t>(r.ptr - seq_buf_));
  }
  named_read_ = false;
  if (named_) {
    switch (named_->read(payload)) {
      case NamedLeaves::Outcome::Read: named_read_ = true; return;
      case NamedLeaves::Outcome::NotObject: leaves_.read(std::string_view()); return;  // no leaves
      case NamedLeaves::Outcome::Ambiguous: break;
    }
  }
  leaves_.read(payload);
}

std::optional<std::string_view> RowView::metadata_value(std::string_view key) const {
  if (named_read_) {
    if (auto v = named_->text(named_->index_of(key))) return v;
  } else if (auto v = leaves_.last(key)) {
    return v;
  }
  if (key == "origin") return origin_;
  if (key == "seq") return seq_;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> RowView::entries() const {
  std::vector<std::pair<std::string, std::string>> out = {{"origin", std::string(origin_)}, {"seq", std::string(seq_)}};
  if (named_read_) {
    for (size_t i = 0; i < named_->names().size(); ++i)
      if (auto t = named_->text(i)) out.emplace_back(named_->names()[i], *t);
    return out;
  }
  for (size_t i = 0; i < leaves_.size(); ++i) out.emplace_back(leaves_.name(i), leaves_.text(i));
  return out;
}

bool row_matches(const capability::Predicate& p, RowView& view, const ResultRow& row) {
  view.read(row);
  return capability::eval::planned(p, view);
}

Result<std::vector<ResultRow>, QuerdaQueryError> filter_range(const ChainReader& reader, const BetweenRead& range,
                                                             const capability::PredicateWire& predicate) {
  auto tree = capability::from_wire(predicate);
  if (!tree) return Err(QuerdaQueryError::planner("Filter predicate rebuild failed: " + tree.error().display()));
  RowView view(*tree);
  std::vector<ResultRow> out;
  reader.visit_range(range.origin, range.start, range.end, [&](uint64_t seq, const Bytes& payload) {
    view.read(range.origin, seq, payload.view());
    if (capability::eval::planned(*tree, view)) out.push_back(ResultRow{range.origin, seq, payload});
  });
  return out;
}

Result<std::vector<ResultRow>, QuerdaQueryError> filter_rows(std::vector<ResultRow> rows,
                                                            const capability::PredicateWire& predicate) {
  auto tree = capability::from_wire(predicate);
  if (!tree) return Err(QuerdaQueryError::planner("Filter predicate rebuild failed: " + tree.error().display()));
  RowView view(*tree);
  std::vector<ResultRow> out;
  for (ResultRow& row : rows)
    if (row_matches(*tree, view, row)) out.push_back(std::move(row));
  return out;
}

}  // namespace zor::querda
