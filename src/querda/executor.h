// The local query executor: answers a planned query against one reader,
// from the result cache when it can, and hands the rows back as a
// cancellable stream with a query id.
//
// execute() does all its work at once and never waits, so it is an ordinary
// call; an entry layer that needs it as an awaitable wraps it.
//
// Cache path (a cache and an epoch source present, bypass_cache false): the
// key is the plan's canonical bytes plus the query's two extra words
// (varints), hashed with SipHash-1-3 (zero key) over the bytes' length (8
// bytes little-endian) followed by the bytes, together with the current
// epoch and the bytes themselves. A hit takes the next id and answers the
// cached rows; a miss evaluates, stores the rows (weight: payload bytes + 40
// per row) and then takes the next id. Without the cache path the id is
// taken first and stays used when evaluation fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "querda/chain_reader.h"
#include "querda/error.h"
#include "querda/plan.h"
#include "rt/sync.h"
#include "querda/result_cache.h"

namespace zor::querda {

struct ExecuteOptions {
  bool bypass_cache = false;
  CachePolicy cache_policy;  // default: TimeBound of 5 seconds
};

// The rows of one query in order. Once the token is cancelled, each row
// taken is the "query cancelled" failure instead, until the end.
class RowStream {
 public:
  RowStream(std::vector<ResultRow> rows, rt::CancellationToken cancel) : rows_(std::move(rows)), cancel_(std::move(cancel)) {}
  // Nothing at the end.
  std::optional<Result<ResultRow, QuerdaQueryError>> next();
  size_t remaining() const { return rows_.size() - next_; }

 private:
  std::vector<ResultRow> rows_;
  size_t next_ = 0;
  rt::CancellationToken cancel_;
};

struct QueryExecution {
  uint64_t query_id = 0;
  rt::CancellationToken cancel;
  RowStream rows;
};

// The first word of a cache key for these key bytes.
uint64_t cache_key_hash(std::span<const uint8_t> key_bytes);
// The key bytes of a query: the plan encoding, then both extra words.
std::vector<uint8_t> query_key_bytes(const MeshQuery& query);

class LocalMeshQueryExecutor {
 public:
  // `cache` and `epochs` are both present or both absent.
  explicit LocalMeshQueryExecutor(std::shared_ptr<const ChainReader> reader,
                                  std::shared_ptr<QueryResultCache> cache = nullptr,
                                  std::shared_ptr<const EpochSource> epochs = nullptr);

  // A runner over an in-memory reader; with `enable_cache` it gets a cache
  // of 1024 entries and 256 MiB whose epoch is the reader's append count.
  static std::shared_ptr<LocalMeshQueryExecutor> for_reader(std::shared_ptr<InMemoryChainReader> reader,
                                                            bool enable_cache);

  Result<QueryExecution, QuerdaQueryError> execute(const MeshQuery& query, const ExecuteOptions& options = {});

  const std::shared_ptr<QueryResultCache>& cache() const { return cache_; }

 private:
  uint64_t take_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }
  QueryExecution finish(std::vector<ResultRow> rows);

  std::shared_ptr<const ChainReader> reader_;
  std::shared_ptr<QueryResultCache> cache_;
  std::shared_ptr<const EpochSource> epochs_;
  std::atomic<uint64_t> next_id_{1};
};

}  // namespace zor::querda
