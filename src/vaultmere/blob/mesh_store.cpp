// MeshBlobAdapter: construction, chunk files and the write paths.
// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in some coroutines of this file (a known false positive: both sides
// are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "vaultmere/blob/mesh_store.h"

#include "base/hex.h"
#include "channel/name.h"
#include "rt/join.h"
#include "rt/runtime.h"
#include "rt/sync.h"
#include "vaultmere/blob/hashing.h"
#include "vaultmere/blob/node_cache.h"
#include "vaultmere/blob/text.h"
#include "vaultmere/blob/window.h"

namespace zor::vaultmere {

std::string chunk_channel_name(const Hash32& hash) { return "vaultmere/blob/" + hash_hex(hash); }

void MeshBlobMetrics::add(Cell c, uint64_t v) {
  auto& cell = cells[c];
  uint64_t cur = cell.load(std::memory_order_relaxed);
  while (!cell.compare_exchange_weak(cur, sat_add(cur, v), std::memory_order_relaxed)) {
  }
}

MeshBlobAdapter::MeshBlobAdapter(vopex::Vopex vopex, std::string adapter_id, MeshBlobOptions options)
    : adapter_id_(std::move(adapter_id)),
      vopex_(std::move(vopex)),
      persistent_(options.persistent),
      handles_(kChunkHandleCacheCapacity) {
  if (options.overflow) overflow_ = *options.overflow;
  if (options.tree_node_cache_bytes) node_cache_ = std::make_unique<NodeCache>(*options.tree_node_cache_bytes);
}

MeshBlobAdapter::~MeshBlobAdapter() = default;

std::shared_ptr<MeshBlobAdapter> MeshBlobAdapter::create(vopex::Vopex vopex, std::string adapter_id,
                                                         MeshBlobOptions options) {
  return std::shared_ptr<MeshBlobAdapter>(new MeshBlobAdapter(std::move(vopex), std::move(adapter_id), std::move(options)));
}

size_t MeshBlobAdapter::cached_handles() const {
  std::lock_guard lk(handles_mu_);
  return handles_.len();
}

Result<std::shared_ptr<vopex::VopexFile>, BlobError> MeshBlobAdapter::open_chunk_file(const Hash32& hash, bool create) {
  {
    std::lock_guard lk(handles_mu_);
    if (auto* f = handles_.get(hash)) return *f;
  }
  auto name = channel::ChannelName::make(chunk_channel_name(hash));
  if (!name) return Err(BlobError::backend("mesh blob: open chunk file: invalid channel name"));
  vopex::VopexFileConfig config;
  config.persistent = persistent_;
  config.heap_capacity_hint = 0;  // one chunk per file: reserve nothing up front
  auto opened = create ? vopex_.open_file(*name, std::move(config)) : vopex_.open_existing_file(*name, std::move(config));
  if (!opened) return Err(BlobError::backend("mesh blob: open chunk file: " + opened.error().display()));
  if (*opened) {
    std::lock_guard lk(handles_mu_);
    handles_.put(hash, *opened);
  }
  return std::move(*opened);
}

rt::Task<Result<void, BlobError>> MeshBlobAdapter::append_chunk(Hash32 hash, Bytes content) {
  std::shared_ptr<rt::Mutex<bool>> lock;
  {
    std::lock_guard lk(write_locks_mu_);
    auto& slot = write_locks_[hash];
    if (!slot) slot = std::make_shared<rt::Mutex<bool>>(false);
    lock = slot;
  }
  Result<void, BlobError> result;
  {
    auto guard = co_await lock->lock();
    result = co_await append_locked(hash, std::move(content));
  }
  {
    std::lock_guard lk(write_locks_mu_);
    auto it = write_locks_.find(hash);
    if (it != write_locks_.end() && it->second == lock && lock.use_count() == 2) write_locks_.erase(it);
  }
  co_return result;
}

rt::Task<Result<bool, BlobError>> MeshBlobAdapter::append_chunk_held(std::shared_ptr<MeshBlobAdapter> self, Hash32 hash,
                                                                     Bytes content) {
  auto ok = co_await self->append_chunk(hash, std::move(content));
  if (!ok) co_return Err(std::move(ok).error());
  co_return true;
}

rt::Task<Result<void, BlobError>> MeshBlobAdapter::append_locked(Hash32 hash, Bytes content) {
  auto file = open_chunk_file(hash, true);
  if (!file) co_return Err(std::move(file).error());
  const uint64_t now = wall_now_ms();
  const uint64_t n = (*file)->len();
  if (n == 0) {
    if (persistent_) {
      // The append and its flush touch the disk: off the workers, and the
      // chunk is durable before the store reports it.
      auto handle = rt::Handle::current();
      auto job = handle->spawn_blocking([f = *file, c = content]() -> Result<void, BlobError> {
        if (auto a = f->append(c.span()); !a) return Err(BlobError::backend("mesh blob: append chunk: " + a.error().display()));
        if (auto s = f->sync(); !s) return Err(BlobError::backend("mesh blob: sync chunk: " + s.error().display()));
        return {};
      });
      auto joined = co_await job.join();
      if (!joined) co_return Err(BlobError::backend("mesh blob: append chunk: " + joined.error().text));
      if (!*joined) co_return Err(std::move(*joined).error());
    } else if (auto a = (*file)->append(content.span()); !a) {
      co_return Err(BlobError::backend("mesh blob: append chunk: " + a.error().display()));
    }
    catalog_.record(hash, content.size(), now);
    co_return Result<void, BlobError>{};
  }
  uint64_t stored_len = 0;
  auto events = (*file)->read_range(0, n);
  if (!events.empty()) stored_len = events.front().payload.size();
  if (stored_len != content.size()) co_return Err(BlobError::hash_mismatch(hash, Hash32{}));
  catalog_.record(hash, content.size(), now);
  co_return Result<void, BlobError>{};
}

rt::Task<Result<void, BlobError>> MeshBlobAdapter::store(BlobRef ref, Bytes data) {
  if (ref.tree())
    co_return Err(BlobError::backend(
        "mesh blob: store(BlobRef::Tree) from a byte buffer is not supported; Tree blobs go through store_stream"));
  if (auto s = ref.small()) {
    if (s->size != data.size())
      co_return Err(BlobError::backend(cat("mesh blob: Small size mismatch: declared ", s->size, ", actual ", data.size())));
    const Hash32 got = co_await hash_shared_chunk(data);
    if (got != s->hash) co_return Err(BlobError::hash_mismatch(s->hash, got));
    auto ok = co_await append_chunk(s->hash, data);
    if (!ok) co_return Err(std::move(ok).error());
  } else {
    const auto& m = *ref.manifest();
    if (m.encoding.is_rs())
      co_return Err(BlobError::backend(cat("mesh blob: encoding ", m.encoding.debug(),
                                           " is reserved for v0.3 and not supported by the v0.2 store path")));
    if (m.total_size != data.size())
      co_return Err(BlobError::backend(
          cat("mesh blob: Manifest total_size mismatch: declared ", m.total_size, ", actual ", data.size())));
    if (data.size() > kMaxBlobSizeBytes)
      co_return Err(BlobError::decode_failed(cat("payload size ", data.size(), " exceeds cap ", kMaxBlobSizeBytes)));
    if (data.size() <= kBlobChunkSizeBytes)
      co_return Err(BlobError::backend(
          "mesh blob: Manifest with payload \xE2\x89\xA4 chunk threshold; caller should have produced BlobRef::Small"));
    const size_t count = (data.size() + kBlobChunkSizeBytes - 1) / kBlobChunkSizeBytes;
    if (count != m.chunks.size())
      co_return Err(BlobError::backend(
          cat("mesh blob: Manifest chunk count mismatch: declared ", m.chunks.size(), ", actual ", count)));
    std::vector<Bytes> pieces;
    pieces.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      Bytes piece = data.slice(i * kBlobChunkSizeBytes, kBlobChunkSizeBytes);
      const Hash32 h = co_await hash_shared_chunk(piece);
      if (h != m.chunks[i].hash) co_return Err(BlobError::backend(cat("mesh blob: chunk ", i, " hash mismatch")));
      if (piece.size() != m.chunks[i].size) co_return Err(BlobError::backend(cat("mesh blob: chunk ", i, " size mismatch")));
      pieces.push_back(std::move(piece));
    }
    // Every chunk is attempted, 16 at a time; the first failure in chunk
    // order stands.
    std::optional<BlobError> first;
    std::function<rt::Task<Result<bool, BlobError>>(size_t)> make = [self = shared_from_this(), &m, &pieces](size_t i) {
      return append_chunk_held(self, m.chunks[i].hash, pieces[i]);
    };
    std::function<bool(size_t, Result<bool, BlobError>)> take = [&](size_t, Result<bool, BlobError> ok) {
      if (!ok && !first) first = std::move(ok).error();
      return true;
    };
    co_await run_windowed<bool>(count, kChunkAppendConcurrency, std::move(make), std::move(take));
    if (first) co_return Err(std::move(*first));
  }
  metrics_.add(MeshBlobMetrics::Stored, 1);
  metrics_.add(MeshBlobMetrics::BytesStored, data.size());
  co_return Result<void, BlobError>{};
}

rt::Task<Result<void, BlobError>> MeshBlobAdapter::append_nodes(std::vector<EmittedNode> nodes) {
  for (auto& n : nodes) {
    if (n.encoded.empty()) continue;
    auto ok = co_await append_chunk(n.hash, Bytes::from_vector(std::move(n.encoded)));
    if (!ok) co_return ok;
  }
  co_return Result<void, BlobError>{};
}

rt::Task<Result<void, BlobError>> MeshBlobAdapter::emit_tree_chunk(TreeBuilder& builder, Bytes chunk) {
  if (chunk.empty()) co_return Err(BlobError::backend("emit_tree_chunk: zero-byte chunk"));
  if (chunk.size() > kMaxTreeChunkBytes)
    co_return Err(BlobError::backend(
        cat("emit_tree_chunk: chunk ", chunk.size(), " bytes exceeds leaf cap ", kMaxTreeChunkBytes)));
  const Hash32 hash = co_await hash_shared_chunk(chunk);
  const auto size = static_cast<uint32_t>(chunk.size());
  auto ok = co_await append_chunk(hash, std::move(chunk));
  if (!ok) co_return ok;
  auto nodes = builder.push_chunk(ChunkRef{hash, size, ChunkRole::data()});
  if (!nodes) co_return Err(std::move(nodes).error());
  co_return co_await append_nodes(std::move(*nodes));
}

rt::Task<Result<void, BlobError>> MeshBlobAdapter::emit_stripe(TreeBuilder& builder, ClosedStripe stripe) {
  size_t p = 0;
  uint64_t data_chunks = 0;
  for (const auto& c : stripe.block.chunks) {
    if (!c.role.is_parity()) {
      ++data_chunks;
      continue;
    }
    auto ok = co_await append_chunk(c.hash, Bytes::from_vector(std::move(stripe.parity[p++])));
    if (!ok) co_return ok;
  }
  if (stripe.block.encoding.is_rs()) register_stripe(stripe.block);
  TreeNode node{ErasureLeafNode{{stripe.block}}};
  auto encoded = node.encode();
  if (!encoded) co_return Err(std::move(encoded).error());
  const Hash32 hash = blake3_of(*encoded);
  const uint64_t covered = node.covered_bytes();
  auto ok = co_await append_chunk(hash, Bytes::from_vector(std::move(*encoded)));
  if (!ok) co_return ok;
  auto nodes = builder.push_erasure_leaf(hash, covered, data_chunks);
  if (!nodes) co_return Err(std::move(nodes).error());
  co_return co_await append_nodes(std::move(*nodes));
}

rt::Task<Result<BlobRef, BlobError>> MeshBlobAdapter::finish_tree(TreeBuilder builder, Encoding encoding) {
  auto fin = std::move(builder).finalize();
  if (!fin) co_return Err(std::move(fin).error());
  auto ok = co_await append_nodes(std::move(fin->nodes));
  if (!ok) co_return Err(std::move(ok).error());
  if (!fin->root_encoded.empty()) {
    auto r = co_await append_chunk(fin->root_hash, Bytes::from_vector(std::move(fin->root_encoded)));
    if (!r) co_return Err(std::move(r).error());
  }
  co_return BlobRef::tree_from_parts("mesh://" + hash_hex(fin->root_hash), fin->root_hash, fin->total_size, fin->depth,
                                     encoding);
}

namespace {

// Cuts a stream into chunks, fixed or content-defined, handing each to
// `emit` in content order.
class StreamCutter {
 public:
  static Result<StreamCutter, BlobError> create(const ChunkingStrategy& s) {
    StreamCutter c;
    c.fixed_ = s.kind == ChunkingStrategy::Kind::Fixed;
    if (c.fixed_) {
      c.size_ = s.size;
      c.buf_.reserve(c.size_);
    } else {
      c.cdc_.emplace(ZOR_TRY(CdcCutter::create(s.min, s.avg, s.max)));
    }
    return c;
  }
  bool fixed() const { return fixed_; }
  // Chunks completed by `item`.
  std::vector<Bytes> push(const Bytes& item) {
    std::vector<Bytes> out;
    if (!fixed_) {
      // The cutter keeps views of the items; a chunk spanning several is
      // joined here, the one copy its store needs.
      cdc_->push(item);
      while (auto c = cdc_->next_cut()) out.push_back(c->join());
      return out;
    }
    size_t off = 0;
    while (off < item.size()) {
      if (buf_.empty() && item.size() - off >= size_) {
        // A whole chunk inside the item: a view of it, no copy.
        out.push_back(item.slice(off, size_));
        off += size_;
        continue;
      }
      const size_t take = std::min<size_t>(size_ - buf_.size(), item.size() - off);
      buf_.insert(buf_.end(), item.data() + off, item.data() + off + take);
      off += take;
      if (buf_.size() == size_) {
        out.push_back(Bytes::from_vector(std::exchange(buf_, {})));
        buf_.reserve(size_);
      }
    }
    return out;
  }
  std::vector<Bytes> finish() {
    std::vector<Bytes> out;
    if (!fixed_) {
      for (const auto& c : cdc_->finish()) out.push_back(c.join());
      return out;
    }
    if (!buf_.empty()) out.push_back(Bytes::from_vector(std::move(buf_)));
    return out;
  }

 private:
  bool fixed_ = true;
  size_t size_ = 0;
  std::vector<uint8_t> buf_;
  std::optional<CdcCutter> cdc_;
};

}  // namespace

rt::Task<Result<BlobRef, BlobError>> MeshBlobAdapter::store_stream_tree(PieceStreamPtr stream, ChunkingStrategy chunking,
                                                                        Encoding encoding) {
  if (encoding.is_rs()) co_return co_await store_stream_tree_rs(std::move(stream), chunking, encoding);
  if (auto ok = check_production_chunking(chunking); !ok) co_return Err(std::move(ok).error());
  auto cutter = StreamCutter::create(chunking);
  if (!cutter) co_return Err(std::move(cutter).error());
  TreeBuilder builder;
  while (true) {
    auto item = co_await stream->next();
    if (!item) break;
    if (!*item) co_return Err(std::move(*item).error());
    for (auto& c : cutter->push(**item)) {
      auto ok = co_await emit_tree_chunk(builder, std::move(c));
      if (!ok) co_return Err(std::move(ok).error());
    }
  }
  for (auto& c : cutter->finish()) {
    auto ok = co_await emit_tree_chunk(builder, std::move(c));
    if (!ok) co_return Err(std::move(ok).error());
  }
  if (builder.chunks_accepted() == 0)
    co_return Err(BlobError::backend(cutter->fixed()
                                         ? "store_stream_tree: empty stream; use BlobRef::Small for zero-byte payloads"
                                         : "store_stream_tree (CDC): empty stream; use BlobRef::Small for zero-byte payloads"));
  co_return co_await finish_tree(std::move(builder), encoding);
}

rt::Task<Result<BlobRef, BlobError>> MeshBlobAdapter::store_stream_tree_rs(PieceStreamPtr stream,
                                                                           ChunkingStrategy chunking, Encoding encoding) {
  if (auto ok = validate_rs_params(encoding.k, encoding.m); !ok) co_return Err(std::move(ok).error());
  auto codec = codec_for(encoding.k, encoding.m);
  if (!codec) co_return Err(std::move(codec).error());
  auto striper = RsStriper::create(encoding);
  if (!striper) co_return Err(std::move(striper).error());
  if (chunking.kind == ChunkingStrategy::Kind::Cdc) {
    if (auto ok = validate_cdc_params(chunking.min, chunking.avg, chunking.max); !ok) co_return Err(std::move(ok).error());
  } else if (chunking.size == 0) {
    co_return Err(BlobError::backend("store_stream_tree_rs_internal: Fixed chunk size must be > 0"));
  }
  auto cutter = StreamCutter::create(chunking);
  if (!cutter) co_return Err(std::move(cutter).error());
  TreeBuilder builder;
  bool ended = false;
  while (!ended) {
    std::vector<Bytes> chunks;
    auto item = co_await stream->next();
    if (!item) {
      chunks = cutter->finish();
      ended = true;
    } else if (!*item) {
      co_return Err(std::move(*item).error());
    } else {
      chunks = cutter->push(**item);
    }
    for (auto& c : chunks) {
      const Hash32 hash = co_await hash_shared_chunk(c);
      auto ok = co_await append_chunk(hash, c);
      if (!ok) co_return Err(std::move(ok).error());
      const ChunkRef ref{hash, static_cast<uint32_t>(c.size()), ChunkRole::data()};
      auto closed = striper->push_chunk(std::move(c), ref);
      if (!closed) co_return Err(std::move(closed).error());
      if (*closed) {
        auto e = co_await emit_stripe(builder, std::move(**closed));
        if (!e) co_return Err(std::move(e).error());
      }
    }
  }
  if (auto leftover = std::move(*striper).finish()) {
    auto e = co_await emit_stripe(builder, std::move(*leftover));
    if (!e) co_return Err(std::move(e).error());
  }
  if (builder.chunks_accepted() == 0)
    co_return Err(BlobError::backend(
        "store_stream_tree_rs_internal: empty stream; use BlobRef::Small for zero-byte payloads"));
  co_return co_await finish_tree(std::move(builder), encoding);
}

}  // namespace zor::vaultmere
