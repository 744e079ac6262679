// Count, numeric (Sum, Avg) and reduction (Min, Max, Percentile) aggregates
// over one bucket or over groups keyed by origin, seq or both. Each output
// row is a sentinel whose payload is an AggregateRowPayload; grouped output
// comes in ascending little-endian key order. Rows without a number at the
// field path are skipped: they neither create a group nor count.
#pragma once

#include <vector>

#include "base/error.h"
#include "querda/error.h"
#include "querda/plan.h"

namespace zor::querda {

Result<std::vector<ResultRow>, QuerdaQueryError> aggregate_count(std::vector<ResultRow> rows,
                                                                const std::optional<JoinKeyMode>& group_by);
Result<std::vector<ResultRow>, QuerdaQueryError> aggregate_numeric(std::vector<ResultRow> rows,
                                                                  const std::optional<JoinKeyMode>& group_by,
                                                                  std::string_view field_path, NumericKind kind);
Result<std::vector<ResultRow>, QuerdaQueryError> aggregate_reduction(std::vector<ResultRow> rows,
                                                                    const std::optional<JoinKeyMode>& group_by,
                                                                    std::string_view field_path, ReductionKind kind);

}  // namespace zor::querda
