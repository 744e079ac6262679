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
#include "querda/error.h"
#include "querda/plan.h"
#include "querda/row_json.h"

namespace zor::querda {

// The per-row view as a predicate context (see predicate_eval.h). One view
// is reused row after row; reading a row keeps the storage.
class RowView {
 public:
  void read(const ResultRow& row);

  template <class F>
  bool any_axis_tag(capability::TagAxis axis, std::string_view key, F&& pass) const {
    if (axis != capability::TagAxis::Vaultmere) return false;
    if (key == "origin" && pass(std::optional<std::string_view>(origin_))) return true;
    if (key == "seq" && pass(std::optional<std::string_view>(seq_))) return true;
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
};

bool row_matches(const capability::Predicate& p, RowView& view, const ResultRow& row);

// Converts the predicate (a conversion failure fails the query with the
// planner error "Filter predicate rebuild failed: {}"), then keeps the rows
// it holds for, in input order.
Result<std::vector<ResultRow>, QuerdaQueryError> filter_rows(std::vector<ResultRow> rows,
                                                            const capability::PredicateWire& predicate);

}  // namespace zor::querda
