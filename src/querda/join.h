// Joins and the distinct count: the operators that match or count rows by
// key (row_key.h). Joined rows are sentinels whose payload is a
// JoinedRowPayload; an absent side marks an unmatched row of an outer join.
//
// Memory: a hash join's build table is bounded by kJoinMemoryBudget bytes,
// counted as key length + payload length + 64 per keyed build row, and every
// join (sort-merge too) counts the payload bytes it emits against the same
// budget, since any join can emit n x m copied rows. Over it, the join fails
// with "join memory exceeded threshold=268435456 bytes for {label}", label
// "broadcast-hash" or "sort-merge".
#pragma once

#include <vector>

#include "base/error.h"
#include "querda/error.h"
#include "querda/plan.h"

namespace zor::querda {

inline constexpr uint64_t kJoinMemoryBudget = 268435456;

// Keyed rows of each side sorted stably by key, merged run by run (left-major
// within a key); unmatched keyed rows then keyless ones as the kind keeps
// them.
Result<std::vector<ResultRow>, QuerdaQueryError> sort_merge_join(std::vector<ResultRow> left,
                                                                std::vector<ResultRow> right, const JoinKeyMode& mode,
                                                                JoinKind kind, uint64_t budget = kJoinMemoryBudget);

// `first` is the build side, `second` probes it in order; pairs are (build,
// probe), or (probe, build) when `swapped`. With `keep_unmatched` the build
// rows that found no partner follow (keyed ones by key in first-seen order,
// then keyless ones in input order).
Result<std::vector<ResultRow>, QuerdaQueryError> hash_join(std::vector<ResultRow> first, std::vector<ResultRow> second,
                                                          const JoinKeyMode& mode, bool keep_unmatched, bool swapped,
                                                          uint64_t budget = kJoinMemoryBudget);

// The right side builds; every left row is emitted in left order (paired or
// alone), then the unmatched right rows.
Result<std::vector<ResultRow>, QuerdaQueryError> full_outer_hash_join(std::vector<ResultRow> left,
                                                                     std::vector<ResultRow> right,
                                                                     const JoinKeyMode& mode,
                                                                     uint64_t budget = kJoinMemoryBudget);

// Distinct canonical texts at `field_path`, per group (ascending key order)
// or in one bucket (always one row, 0 when nothing had the field).
Result<std::vector<ResultRow>, QuerdaQueryError> aggregate_distinct(const std::vector<ResultRow>& rows,
                                                                   const std::optional<JoinKeyMode>& group_by,
                                                                   std::string_view field_path);

}  // namespace zor::querda
