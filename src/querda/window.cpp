#include "querda/window.h"

#include <algorithm>
#include <map>

#include "base/compact.h"

namespace zor::querda {

Result<std::vector<ResultRow>, QuerdaQueryError> tumbling_window(std::vector<ResultRow> rows, uint64_t size) {
  if (size == 0) return Err(QuerdaQueryError::planner("Window size must be >= 1"));
  std::map<uint64_t, std::vector<ResultRow>> buckets;
  for (ResultRow& r : rows) buckets[r.seq / size].push_back(std::move(r));
  std::vector<ResultRow> out;
  out.reserve(buckets.size());
  for (auto& [bucket, members] : buckets) {
    std::stable_sort(members.begin(), members.end(), [](const ResultRow& a, const ResultRow& b) {
      return a.seq != b.seq ? a.seq < b.seq : a.origin < b.origin;
    });
    const uint64_t start = bucket * size;
    const uint64_t end = start > UINT64_MAX - size ? UINT64_MAX : start + size;
    size_t bytes = 32;
    for (const ResultRow& r : members) bytes += r.payload.size() + 30;
    std::vector<uint8_t> payload;
    payload.reserve(bytes);
    CompactWriter w(payload);
    w.write_u64(start);
    w.write_u64(end);
    w.write_len(members.size());
    for (const ResultRow& r : members) {
      w.write_u64(r.origin);
      w.write_u64(r.seq);
      w.write_bytes(r.payload.span());
    }
    out.push_back(ResultRow{0, start, Bytes::from_vector(std::move(payload))});
  }
  return out;
}

namespace {
Result<WindowBoundary, CompactError> decode(std::span<const uint8_t> payload) {
  CompactReader r(payload);
  WindowBoundary b;
  b.start = ZOR_TRY(r.read_u64());
  b.end = ZOR_TRY(r.read_u64());
  const uint64_t n = ZOR_TRY(r.read_len());
  b.rows.reserve(prealloc_count<ResultRow>(n));
  for (uint64_t i = 0; i < n; ++i) {
    ResultRow row;
    row.origin = ZOR_TRY(r.read_u64());
    row.seq = ZOR_TRY(r.read_u64());
    row.payload = Bytes::copy_from(ZOR_TRY(r.read_bytes()));
    b.rows.push_back(std::move(row));
  }
  ZOR_TRY(r.finish());
  return b;
}
}  // namespace

Result<WindowBoundary, std::string> decode_window(std::span<const uint8_t> payload) {
  auto b = decode(payload);
  if (!b) return Err(b.error().display());
  return std::move(*b);
}

}  // namespace zor::querda
