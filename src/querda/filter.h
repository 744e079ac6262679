// The Filter operator: keeps the rows for which a predicate holds, testing
// each row through a synthetic view of it.
//
// The view of a row holds tags on the vaultmere axis and the same names in
// a metadata map: "origin" (16 lower-case hex digits), "seq" (decimal), then,
// when the payload is a JSON object, one entry per scalar leaf (name: the
// member path joined with ".", e.g. a.b; text: "true"/"false", the number's
// JSON text or the string's characters). Null members and arrays add
// nothing; a payload member named origin or seq adds a second tag and
// replaces the intrinsic text in the metadata.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "capability/predicate/predicate.h"
#include "querda/chain_reader.h"
#include "querda/error.h"
#include "querda/plan.h"
#include "querda/row_json.h"

namespace zor::querda {

// The per-row view as a predicate context (see predicate_eval.h). One view
// is reused row after row; reading a row keeps the storage. A view made for
// a predicate reads only the leaves that predicate names (through
// NamedLeaves, or every leaf for a row where a name could be reached
// twice) and answers only that predicate's questions; a default view reads
// every leaf.
class RowView {
 public:
  RowView() = default;
  explicit RowView(const capability::Predicate& p);

  void read(const ResultRow& row) { read(row.origin, row.seq, row.payload.view()); }
  // The payload must outlive the questions asked about it.
  void read(uint64_t origin, uint64_t seq, std::string_view payload);

  template <class F>
  bool any_axis_tag(capability::TagAxis axis, std::string_view key, F&& pass) const {
    if (axis != capability::TagAxis::Vaultmere) return false;
    if (key == "origin" && pass(std::optional<std::string_view>(origin_))) return true;
    if (key == "seq" && pass(std::optional<std::string_view>(seq_))) return true;
    if (named_read_) {
      const auto t = named_->text(named_->index_of(key));
      return t && pass(t);
    }
    for (size_t i = 0; i < leaves_.size(); ++i)
      if (leaves_.name(i) == key && pass(std::optional<std::string_view>(leaves_.text(i)))) return true;
    return false;
  }
  std::optional<std::string_view> metadata_value(std::string_view key) const;

  // The view as a tag list and metadata map, in the order the entries are
  // added (for tests and diagnostics).
  std::vector<std::pair<std::string, std::string>> entries() const;

 private:
  char origin_buf_[16];
  std::string_view origin_;
  char seq_buf_[20];
  std::string_view seq_;
  RowLeaves leaves_;
  std::optional<NamedLeaves> named_;
  bool named_read_ = false;  // the last row's leaves are in named_, not leaves_
  bool intrinsic_ = true;    // origin_ and seq_ are kept: the predicate may ask for them
};

bool row_matches(const capability::Predicate& p, RowView& view, const ResultRow& row);

// Converts the predicate (a conversion failure fails the query with the
// planner error "Filter predicate rebuild failed: {}"), then keeps the rows
// it holds for, in input order.
Result<std::vector<ResultRow>, QuerdaQueryError> filter_rows(std::vector<ResultRow> rows,
                                                            const capability::PredicateWire& predicate);
// The same over the rows of a BetweenRead, tested where the reader keeps
// them: only the rows kept are copied out.
Result<std::vector<ResultRow>, QuerdaQueryError> filter_range(const ChainReader& reader, const BetweenRead& range,
                                                             const capability::PredicateWire& predicate);

}  // namespace zor::querda
