#include "querda/executor.h"

#include "base/compact.h"
#include "base/hash.h"
#include "querda/evaluate.h"
#include "querda/plan_encoding.h"

namespace zor::querda {

std::optional<Result<ResultRow, QuerdaQueryError>> RowStream::next() {
  if (next_ >= rows_.size()) return std::nullopt;
  ResultRow row = std::move(rows_[next_++]);
  if (cancel_.is_cancelled()) return Result<ResultRow, QuerdaQueryError>(Err(QuerdaQueryError::cancelled()));
  return Result<ResultRow, QuerdaQueryError>(std::move(row));
}

uint64_t cache_key_hash(std::span<const uint8_t> key_bytes) {
  std::vector<uint8_t> msg;
  msg.reserve(8 + key_bytes.size());
  const uint64_t n = key_bytes.size();
  for (int i = 0; i < 8; ++i) msg.push_back(static_cast<uint8_t>(n >> (8 * i)));
  msg.insert(msg.end(), key_bytes.begin(), key_bytes.end());
  return siphash13_zero_key(msg);
}

std::vector<uint8_t> query_key_bytes(const MeshQuery& query) {
  std::vector<uint8_t> bytes;
  encode_plan(*query.root, bytes);
  CompactWriter w(bytes);
  w.write_u64(query.extra0);
  w.write_u64(query.extra1);
  return bytes;
}

LocalMeshQueryExecutor::LocalMeshQueryExecutor(std::shared_ptr<const ChainReader> reader,
                                               std::shared_ptr<QueryResultCache> cache,
                                               std::shared_ptr<const EpochSource> epochs)
    : reader_(std::move(reader)), cache_(std::move(cache)), epochs_(std::move(epochs)) {}

std::shared_ptr<LocalMeshQueryExecutor> LocalMeshQueryExecutor::for_reader(std::shared_ptr<InMemoryChainReader> reader,
                                                                           bool enable_cache) {
  if (!enable_cache) return std::make_shared<LocalMeshQueryExecutor>(reader);
  return std::make_shared<LocalMeshQueryExecutor>(reader, std::make_shared<LruQueryCache>(), reader);
}

QueryExecution LocalMeshQueryExecutor::finish(std::vector<ResultRow> rows) {
  const uint64_t id = take_id();
  rt::CancellationToken cancel;
  return QueryExecution{id, cancel, RowStream(std::move(rows), cancel)};
}

Result<QueryExecution, QuerdaQueryError> LocalMeshQueryExecutor::execute(const MeshQuery& query,
                                                                         const ExecuteOptions& options) {
  if (!cache_ || !epochs_ || options.bypass_cache) {
    const uint64_t id = take_id();
    auto rows = ZOR_TRY(evaluate_node(*query.root, *reader_));
    rt::CancellationToken cancel;
    return QueryExecution{id, cancel, RowStream(std::move(rows), cancel)};
  }
  // The epoch is read before evaluating: an append racing with the
  // evaluation stores the rows under the older epoch, which the next lookup
  // no longer asks for.
  const uint64_t epoch = epochs_->current_epoch();
  std::vector<uint8_t> bytes = query_key_bytes(query);
  const uint64_t hash = cache_key_hash(bytes);
  CacheKey key{hash, epoch, std::move(bytes)};
  if (auto hit = cache_->get(key)) return finish(std::move(hit->rows));
  auto rows = ZOR_TRY(evaluate_node(*query.root, *reader_));
  CachedResult stored;
  stored.rows = rows;
  for (const ResultRow& r : rows) stored.weight += r.payload.size() + 40;
  stored.inserted_at = MonotonicClock::now();
  if (options.cache_policy.kind == CachePolicy::Kind::TimeBound) stored.ttl = options.cache_policy.ttl;
  cache_->put(std::move(key), std::move(stored));
  return finish(std::move(rows));
}

}  // namespace zor::querda
