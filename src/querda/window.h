// Tumbling windows on seq: rows grouped into buckets of `size` seqs, one
// sentinel row per non-empty bucket in ascending bucket order, its payload a
// WindowBoundary: start, end (start + size, saturating), the number of rows
// and each row (origin, seq, payload length, payload), rows sorted stably by
// seq then origin. The sentinel row's seq is the bucket's start.
#pragma once

#include <vector>

#include "base/error.h"
#include "querda/error.h"
#include "querda/plan.h"

namespace zor::querda {

// size 0 fails with the planner error "Window size must be >= 1".
Result<std::vector<ResultRow>, QuerdaQueryError> tumbling_window(std::vector<ResultRow> rows, uint64_t size);

struct WindowBoundary {
  uint64_t start = 0;
  uint64_t end = 0;
  std::vector<ResultRow> rows;
};
Result<WindowBoundary, std::string> decode_window(std::span<const uint8_t> payload);

}  // namespace zor::querda
