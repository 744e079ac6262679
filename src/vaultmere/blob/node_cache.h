// The mesh blob store's tree-node cache: encoded nodes by hash, least
// recently used first out, bounded by bytes (not entries). A node longer
// than the budget is never cached; a budget of 0 caches nothing. Counters
// saturate.
#pragma once

#include <mutex>
#include <optional>

#include "base/bytes.h"
#include "base/lru_cache.h"
#include "vaultmere/blob/error.h"
#include "vaultmere/blob/mesh_store.h"

namespace zor::vaultmere {

struct MeshBlobAdapter::NodeCache {
  explicit NodeCache(uint64_t budget) : budget(budget) {}

  std::optional<Bytes> lookup(const Hash32& hash) {
    std::lock_guard lk(mu);
    if (budget != 0 && !lru.empty())
      if (auto* v = lru.get(hash)) {
        hits = sat_add(hits, 1);
        return *v;
      }
    misses = sat_add(misses, 1);
    return std::nullopt;
  }

  void offer(const Hash32& hash, const Bytes& value) {
    std::lock_guard lk(mu);
    if (budget == 0 || value.size() > budget) return;
    if (auto old = lru.put(hash, value)) bytes = bytes >= old->size() ? bytes - old->size() : 0;
    bytes = sat_add(bytes, value.size());
    while (bytes > budget) {
      auto out = lru.pop_lru();
      if (!out) break;
      bytes = bytes >= out->second.size() ? bytes - out->second.size() : 0;
    }
  }

  TreeNodeCacheStats stats() const {
    std::lock_guard lk(mu);
    return {hits, misses, bytes, lru.len()};
  }

  mutable std::mutex mu;
  LruCache<Hash32, Bytes, Hash32Hasher> lru{SIZE_MAX};
  uint64_t bytes = 0;
  const uint64_t budget;
  uint64_t hits = 0, misses = 0;
};

}  // namespace zor::vaultmere
