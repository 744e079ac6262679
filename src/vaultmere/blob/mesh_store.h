// MeshBlobAdapter: the substrate's own blob store. Every chunk (and every
// tree node) is its own content-addressed Vopex file "vaultmere/blob/<hex>"
// on the node's Vopex manager, whose first event holds the chunk's bytes;
// persistent when the adapter is. Entry layers, the directory store and
// repair call its operations directly (it is not a BlobAdapter).
//
// Reads are local and never create a chunk file: an absent chunk is
// NotFound "mesh://<hex>". A persistent chunk is synced before its store
// reports success. Every chunk and node read is compared with its hash.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/lru_cache.h"
#include "rt/task.h"
#include "vaultmere/blob/adapter.h"
#include "vaultmere/blob/blob_ref.h"
#include "vaultmere/blob/catalog.h"
#include "vaultmere/blob/chunking.h"
#include "vaultmere/blob/erasure.h"
#include "vaultmere/blob/tree.h"
#include "vopex/manager.h"

namespace zor::rt {
template <class T>
class Mutex;
}

namespace zor::vaultmere {

inline constexpr size_t kChunkHandleCacheCapacity = 64;
inline constexpr size_t kChunkAppendConcurrency = 16;
inline constexpr size_t kChunkReadConcurrency = 16;
inline constexpr uint64_t kBulkFetchCapBytes = 268435456;    // 256 MiB
inline constexpr uint64_t kRangeFetchCapBytes = 1073741824;  // 1 GiB

// "vaultmere/blob/" + 64 hex digits.
std::string chunk_channel_name(const Hash32& hash);

struct RepairReport {
  uint64_t stripes_walked = 0;
  uint64_t stripes_already_healthy = 0;
  uint64_t stripes_repaired = 0;
  uint64_t chunks_restored = 0;
  uint64_t stripes_unrecoverable = 0;
  uint64_t replicated_stripes_skipped = 0;
  uint64_t replicated_leaves_skipped = 0;
  friend bool operator==(const RepairReport&, const RepairReport&) = default;
};

enum class OverflowScope : uint8_t { Node, Zone, Region, Mesh };
const char* overflow_scope_text(OverflowScope s);

struct OverflowConfig {
  bool enabled = false;
  double high_water_ratio = 0.85;
  double low_water_ratio = 0.7;
  uint64_t max_pushes_per_tick = 16;
  OverflowScope scope = OverflowScope::Mesh;
  uint64_t tick_interval_ms = 30000;
  friend bool operator==(const OverflowConfig&, const OverflowConfig&) = default;
};

// Twenty cells, in rendering order. Only stored, fetched and bytes stored
// move in this store; the rest belong to overflow and GC work to come.
struct MeshBlobMetrics {
  enum Cell : size_t {
    Stored, Fetched, BytesStored, GcSwept, DiskUsed, DiskCapacity, PushesAdmitted, PushErrors, PushedBytes,
    RejectedNoTarget, RejectedNoStorageCap, RejectedNotParticipating, RejectedSenderNotOverflowing,
    RejectedUnhealthy, RejectedScopeMismatch, RejectedInsufficientDisk, HighWaterTriggered, LowWaterCleared,
    Active, DiskRatioMilli, kCellCount
  };
  std::atomic<uint64_t> cells[kCellCount] = {};
  void add(Cell c, uint64_t v);  // saturating
  uint64_t get(Cell c) const { return cells[c].load(std::memory_order_relaxed); }
};

struct TreeNodeCacheStats {
  uint64_t hits = 0, misses = 0, bytes = 0, entries = 0;
  friend bool operator==(const TreeNodeCacheStats&, const TreeNodeCacheStats&) = default;
};

struct MeshBlobOptions {
  bool persistent = false;
  std::optional<OverflowConfig> overflow;
  std::optional<uint64_t> tree_node_cache_bytes;
};

class MeshBlobAdapter : public std::enable_shared_from_this<MeshBlobAdapter> {
 public:
  static std::shared_ptr<MeshBlobAdapter> create(vopex::Vopex vopex, std::string adapter_id,
                                                 MeshBlobOptions options = {});
  ~MeshBlobAdapter();

  const std::string& adapter_id() const { return adapter_id_; }
  bool persistent() const { return persistent_; }

  // Writes. The caller has computed the reference (store) or gets a Tree
  // reference back (store_stream_tree).
  rt::Task<Result<void, BlobError>> store(BlobRef ref, Bytes data);
  rt::Task<Result<BlobRef, BlobError>> store_stream_tree(PieceStreamPtr stream, ChunkingStrategy chunking,
                                                         Encoding encoding);
  // Precondition: hash is the BLAKE3 hash of content. Appends only into an
  // empty chunk file; a chunk already held with the same length is success.
  rt::Task<Result<void, BlobError>> append_chunk(Hash32 hash, Bytes content);

  // Reads.
  rt::Task<Result<Bytes, BlobError>> fetch(BlobRef ref);
  rt::Task<Result<Bytes, BlobError>> fetch_range(BlobRef ref, uint64_t start, uint64_t end);
  rt::Task<Result<bool, BlobError>> exists(BlobRef ref);
  rt::Task<Result<Bytes, BlobError>> read_chunk(Hash32 hash);
  rt::Task<Result<bool, BlobError>> chunk_exists(Hash32 hash);
  Result<std::shared_ptr<const RsCodec>, BlobError> codec_for(uint8_t k, uint8_t m);

  // Maintenance.
  rt::Task<Result<RepairReport, BlobError>> repair_blob(BlobRef ref);
  std::string prometheus_text() const;
  std::optional<TreeNodeCacheStats> tree_node_cache_stats() const;
  bool overflow_enabled() const;
  bool overflow_active() const { return overflow_active_.load(std::memory_order_relaxed); }
  OverflowConfig overflow_config() const;
  void set_overflow_enabled(bool enabled);
  void set_overflow_config(const OverflowConfig& config);

  ChunkCatalog& catalog() { return catalog_; }
  MeshBlobMetrics& metrics() { return metrics_; }
  uint64_t stripes_indexed() const;
  // Chunk files held by the handle cache.
  size_t cached_handles() const;

  struct WalkRequest {
    Hash32 hash{};
    uint64_t start = 0, end = 0, subtree_size = 0;
    uint8_t residual_depth = 0;
  };

 private:
  MeshBlobAdapter(vopex::Vopex vopex, std::string adapter_id, MeshBlobOptions options);

  // nullptr (create false) when the chunk is not held on this node.
  Result<std::shared_ptr<vopex::VopexFile>, BlobError> open_chunk_file(const Hash32& hash, bool create);
  rt::Task<Result<void, BlobError>> append_locked(Hash32 hash, Bytes content);
  // An append that holds its store for as long as it runs.
  static rt::Task<Result<bool, BlobError>> append_chunk_held(std::shared_ptr<MeshBlobAdapter> self, Hash32 hash,
                                                             Bytes content);
  rt::Task<Result<void, BlobError>> emit_tree_chunk(TreeBuilder& builder, Bytes chunk);
  rt::Task<Result<void, BlobError>> append_nodes(std::vector<EmittedNode> nodes);
  rt::Task<Result<void, BlobError>> emit_stripe(TreeBuilder& builder, ClosedStripe stripe);
  rt::Task<Result<BlobRef, BlobError>> finish_tree(TreeBuilder builder, Encoding encoding);
  rt::Task<Result<BlobRef, BlobError>> store_stream_tree_rs(PieceStreamPtr stream, ChunkingStrategy chunking,
                                                            Encoding encoding);
  rt::Task<Result<void, BlobError>> walk_tree(WalkRequest req, std::vector<uint8_t>& out);
  rt::Task<Result<void, BlobError>> read_stripe(const StripeBlock& stripe, uint64_t start, uint64_t end,
                                                std::vector<uint8_t>& out);
  rt::Task<Result<void, BlobError>> reconstruct_stripe(const StripeBlock& stripe, uint64_t start, uint64_t end,
                                                       std::vector<uint8_t>& out);
  void register_stripe(const StripeBlock& stripe);
  std::optional<Bytes> node_cache_lookup(const Hash32& hash);
  void node_cache_offer(const Hash32& hash, const Bytes& bytes);

  const std::string adapter_id_;
  const vopex::Vopex vopex_;
  const bool persistent_;

  mutable std::mutex handles_mu_;
  LruCache<Hash32, std::shared_ptr<vopex::VopexFile>, Hash32Hasher> handles_;

  std::mutex write_locks_mu_;
  std::unordered_map<Hash32, std::shared_ptr<rt::Mutex<bool>>, Hash32Hasher> write_locks_;

  ChunkCatalog catalog_;
  MeshBlobMetrics metrics_;

  mutable std::shared_mutex overflow_mu_;
  OverflowConfig overflow_;
  std::atomic<bool> overflow_active_{false};

  mutable std::mutex stripes_mu_;
  std::unordered_set<Hash32, Hash32Hasher> stripe_ids_;
  std::unordered_map<Hash32, std::vector<std::pair<std::vector<Hash32>, uint8_t>>, Hash32Hasher> stripe_members_;
  uint64_t stripes_indexed_ = 0;

  std::mutex codecs_mu_;
  std::unordered_map<uint16_t, std::shared_ptr<const RsCodec>> codecs_;

  struct NodeCache;
  std::unique_ptr<NodeCache> node_cache_;  // present with a tree_node_cache_bytes budget
};

}  // namespace zor::vaultmere
