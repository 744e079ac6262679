// ChunkCatalog: per-chunk bookkeeping of a mesh blob store: size once
// stored, creation and last-update instants (wall milliseconds since 1970,
// 0 before it), and how many references hold the chunk. Entries are never
// removed here; refcount saturates at both ends and size, once set, stays.
#pragma once

#include <cstdint>
#include <optional>

#include "base/sharded_map.h"
#include "vaultmere/blob/error.h"

namespace zor::vaultmere {

struct CatalogEntry {
  std::optional<uint64_t> size;
  uint64_t created_ms = 0;
  uint64_t last_ms = 0;
  uint32_t refcount = 0;
};

class ChunkCatalog {
 public:
  ChunkCatalog();
  // After a chunk was appended or found already stored.
  void record(const Hash32& hash, uint64_t size, uint64_t now_ms);
  void add_reference(const Hash32& hash, uint64_t now_ms);
  void release_reference(const Hash32& hash, uint64_t now_ms);
  // Entries with no reference, shard by shard (not one snapshot).
  uint64_t unreferenced_count() const;
  std::optional<CatalogEntry> get(const Hash32& hash) const;

 private:
  ShardedMap<Hash32, CatalogEntry, Hash32Hasher> map_;
};

// Wall-clock milliseconds since 1970 (0 before it).
uint64_t wall_now_ms();

}  // namespace zor::vaultmere
