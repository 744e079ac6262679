// MeshBlobAdapter: the read side. Every read is local; chunk files are
// looked up without creating them.
// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in some coroutines of this file (a known false positive: both sides
// are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "vaultmere/blob/hashing.h"
#include "vaultmere/blob/mesh_store.h"
#include "vaultmere/blob/node_cache.h"
#include "vaultmere/blob/text.h"
#include "vaultmere/blob/window.h"

namespace zor::vaultmere {

namespace {

// Output buffers are reserved up to this much at once: the lengths come
// from a caller's reference, which may overstate what the store holds.
constexpr uint64_t kReserveStep = 64ull << 20;

void reserve_bounded(std::vector<uint8_t>& out, uint64_t n) { out.reserve(static_cast<size_t>(std::min(n, kReserveStep))); }

void append_bytes(std::vector<uint8_t>& out, const Bytes& b, uint64_t a, uint64_t e) {
  out.insert(out.end(), b.data() + a, b.data() + e);
}

// A chunk read that holds its store for as long as it runs.
rt::Task<Result<Bytes, BlobError>> read_chunk_held(std::shared_ptr<MeshBlobAdapter> self, Hash32 hash) {
  co_return co_await self->read_chunk(hash);
}

bool reconstructable(const BlobError& e) {
  using K = BlobError::Kind;
  return e.kind == K::HashMismatch || e.kind == K::NotFound || e.kind == K::ChunkTooShort;
}

}  // namespace

rt::Task<Result<Bytes, BlobError>> MeshBlobAdapter::read_chunk(Hash32 hash) {
  auto file = open_chunk_file(hash, false);
  if (!file) co_return Err(std::move(file).error());
  if (!*file) co_return Err(BlobError::chunk_not_found(hash));
  const uint64_t n = (*file)->len();
  if (n == 0) co_return Err(BlobError::chunk_not_found(hash));
  auto events = (*file)->read_range(0, n);
  if (events.empty()) co_return Err(BlobError::chunk_not_found(hash));
  Bytes payload = std::move(events.front().payload);
  const Hash32 got = co_await hash_shared_chunk(payload);
  if (got != hash) co_return Err(BlobError::hash_mismatch(hash, got));
  co_return payload;
}

rt::Task<Result<bool, BlobError>> MeshBlobAdapter::chunk_exists(Hash32 hash) {
  auto file = open_chunk_file(hash, false);
  if (!file) co_return Err(std::move(file).error());
  co_return *file && (*file)->len() >= 1;
}

Result<std::shared_ptr<const RsCodec>, BlobError> MeshBlobAdapter::codec_for(uint8_t k, uint8_t m) {
  const uint16_t key = static_cast<uint16_t>(k << 8 | m);
  {
    std::lock_guard lk(codecs_mu_);
    if (auto it = codecs_.find(key); it != codecs_.end()) return it->second;
  }
  auto codec = ZOR_TRY(RsCodec::create(k, m));
  std::lock_guard lk(codecs_mu_);
  return codecs_.try_emplace(key, std::move(codec)).first->second;
}

void MeshBlobAdapter::register_stripe(const StripeBlock& stripe) {
  const uint8_t k = stripe.encoding.k;
  if (k == 0 || stripe.chunks.empty()) return;
  std::vector<Hash32> hashes;
  hashes.reserve(stripe.chunks.size());
  std::vector<uint8_t> id_input;
  id_input.reserve(stripe.chunks.size() * 32 + 1);
  for (const auto& c : stripe.chunks) {
    hashes.push_back(c.hash);
    id_input.insert(id_input.end(), c.hash.begin(), c.hash.end());
  }
  id_input.push_back(k);
  const Hash32 id = blake3_of(id_input);
  std::lock_guard lk(stripes_mu_);
  if (!stripe_ids_.insert(id).second) return;
  for (const auto& h : hashes) stripe_members_[h].emplace_back(hashes, k);
  stripes_indexed_ = sat_add(stripes_indexed_, 1);
}

uint64_t MeshBlobAdapter::stripes_indexed() const {
  std::lock_guard lk(stripes_mu_);
  return stripes_indexed_;
}

rt::Task<Result<Bytes, BlobError>> MeshBlobAdapter::fetch(BlobRef ref) {
  if (auto s = ref.small()) {
    auto r = co_await read_chunk(s->hash);
    if (r) metrics_.add(MeshBlobMetrics::Fetched, 1);
    co_return r;
  }
  if (ref.tree()) co_return Err(BlobError::backend("mesh blob: fetch(BlobRef::Tree) is not supported; use fetch_range for Tree blobs"));
  const auto& m = *ref.manifest();
  if (m.total_size > kBulkFetchCapBytes)
    co_return Err(BlobError::backend(cat("mesh blob: Manifest total_size ", m.total_size, " exceeds bulk-fetch cap ",
                                         kBulkFetchCapBytes,
                                         "; use fetch_range or per-chunk fetch_chunk for large payloads")));
  std::vector<uint8_t> out;
  reserve_bounded(out, m.total_size);
  std::optional<BlobError> failed;
  std::function<rt::Task<Result<Bytes, BlobError>>(size_t)> make = [self = shared_from_this(), &m](size_t i) {
    return self->read_chunk(m.chunks[i].hash);
  };
  std::function<bool(size_t, Result<Bytes, BlobError>)> take = [&](size_t i, Result<Bytes, BlobError> payload) {
    if (!payload) {
      failed = std::move(payload).error();
      return false;
    }
    const auto& c = m.chunks[i];
    if (payload->size() != c.size) {
      failed = BlobError::backend(cat("mesh blob: chunk ", hash_hex(c.hash), " fetched size ", payload->size(),
                                      " != declared ", c.size));
      return false;
    }
    append_bytes(out, *payload, 0, payload->size());
    return true;
  };
  co_await run_windowed<Bytes>(m.chunks.size(), kChunkReadConcurrency, std::move(make), std::move(take));
  if (failed) co_return Err(std::move(*failed));
  metrics_.add(MeshBlobMetrics::Fetched, 1);
  co_return Bytes::from_vector(std::move(out));
}

rt::Task<Result<Bytes, BlobError>> MeshBlobAdapter::fetch_range(BlobRef ref, uint64_t start, uint64_t end) {
  if (end < start) co_return Err(BlobError::backend(cat("mesh blob: range.start (", start, ") > range.end (", end, ")")));
  if (end == start) co_return Bytes{};
  if (end - start > kRangeFetchCapBytes)
    co_return Err(BlobError::backend(cat("mesh blob: range length ", end - start, " exceeds per-call cap ",
                                         kRangeFetchCapBytes, " (page through smaller slices for streaming reads)")));
  if (auto t = ref.tree()) {
    if (end > t->total_size)
      co_return Err(BlobError::backend(cat("mesh blob: range.end ", end, " exceeds Tree total_size ", t->total_size)));
    std::vector<uint8_t> out;
    reserve_bounded(out, end - start);
    WalkRequest req{t->root_hash, start, end, t->total_size, t->depth};
    auto ok = co_await walk_tree(req, out);
    if (!ok) co_return Err(std::move(ok).error());
    co_return Bytes::from_vector(std::move(out));
  }
  if (auto m = ref.manifest()) {
    auto ranges = ref.byte_range_to_chunks(start, end);
    if (!ranges) co_return Err(std::move(ranges).error());
    std::vector<uint8_t> out;
    reserve_bounded(out, end - start);
    std::optional<BlobError> failed;
    const auto& list = *ranges;
    std::function<rt::Task<Result<Bytes, BlobError>>(size_t)> make = [self = shared_from_this(), m, &list](size_t i) {
      return read_chunk_held(self, m->chunks[list[i].index].hash);
    };
    std::function<bool(size_t, Result<Bytes, BlobError>)> take = [&](size_t i, Result<Bytes, BlobError> payload) {
      if (!payload) {
        failed = std::move(payload).error();
        return false;
      }
      const auto& r = list[i];
      if (payload->size() < r.end) {
        failed = BlobError::chunk_too_short(m->chunks[r.index].hash, r.start, r.end, payload->size());
        return false;
      }
      append_bytes(out, *payload, r.start, r.end);
      return true;
    };
    co_await run_windowed<Bytes>(list.size(), kChunkReadConcurrency, std::move(make), std::move(take));
    if (failed) co_return Err(std::move(*failed));
    co_return Bytes::from_vector(std::move(out));
  }
  const auto& s = *ref.small();
  if (end > s.size) co_return Err(BlobError::backend(cat("mesh blob: range.end ", end, " exceeds Small size ", s.size)));
  auto payload = co_await read_chunk(s.hash);
  if (!payload) co_return Err(std::move(payload).error());
  // The reference may claim more than the content has: never read past it.
  if (payload->size() < end) co_return Err(BlobError::chunk_too_short(s.hash, start, end, payload->size()));
  co_return payload->slice(start, end - start);
}

rt::Task<Result<bool, BlobError>> MeshBlobAdapter::exists(BlobRef ref) {
  if (auto s = ref.small()) co_return co_await chunk_exists(s->hash);
  if (auto t = ref.tree()) co_return co_await chunk_exists(t->root_hash);
  for (const auto& c : ref.manifest()->chunks) {
    auto r = co_await chunk_exists(c.hash);
    if (!r || !*r) co_return r;
  }
  co_return true;
}

rt::Task<Result<void, BlobError>> MeshBlobAdapter::walk_tree(WalkRequest req, std::vector<uint8_t>& out) {
  using R = Result<void, BlobError>;
  if (req.start >= req.end) co_return R{};
  if (req.end > req.subtree_size)
    co_return Err(BlobError::backend(cat("tree walk: range.end ", req.end, " exceeds subtree_size ", req.subtree_size)));
  std::optional<Bytes> bytes;
  if (node_cache_) bytes = node_cache_->lookup(req.hash);
  if (!bytes) {
    auto read = co_await read_chunk(req.hash);
    if (!read) co_return Err(std::move(read).error());
    if (node_cache_) node_cache_->offer(req.hash, *read);
    bytes = std::move(*read);
  }
  auto node = TreeNode::decode(bytes->span());
  if (!node) co_return Err(std::move(node).error());
  const uint64_t covered = node->covered_bytes();
  if (covered != req.subtree_size)
    co_return Err(BlobError::decode_failed(
        cat("tree walk: node covers ", covered, " bytes but parent advertised ", req.subtree_size)));

  if (auto n = std::get_if<InternalNode>(&node->v)) {
    if (req.residual_depth == 0)
      co_return Err(BlobError::decode_failed(
          "tree walk: internal node at residual_depth=0 \xE2\x80\x94 actual tree deeper than BlobRef::Tree.depth claims"));
    uint64_t o = 0;
    for (const auto& child : n->children) {
      const uint64_t s = child.subtree_size;
      if (req.start < sat_add(o, s) && o < req.end) {
        WalkRequest sub{child.hash, req.start > o ? req.start - o : 0, std::min(s, req.end - o), s,
                        static_cast<uint8_t>(req.residual_depth - 1)};
        auto ok = co_await walk_tree(sub, out);
        if (!ok) co_return ok;
      }
      o = sat_add(o, s);
    }
    co_return R{};
  }
  if (auto n = std::get_if<LeafNode>(&node->v)) {
    if (req.residual_depth != 1)
      co_return Err(BlobError::decode_failed(cat("tree walk: Leaf at residual_depth=", unsigned{req.residual_depth},
                                                 " \xE2\x80\x94 actual tree depth disagrees with BlobRef::Tree.depth")));
    uint64_t o = 0;
    for (const auto& c : n->chunks) {
      const uint64_t s = c.size;
      if (req.start < sat_add(o, s) && o < req.end) {
        const uint64_t a = req.start > o ? req.start - o : 0;
        const uint64_t b = std::min(s, req.end - o);
        auto payload = co_await read_chunk(c.hash);
        if (!payload) co_return Err(std::move(payload).error());
        if (payload->size() != s || payload->size() < b) co_return Err(BlobError::chunk_too_short(c.hash, a, b, payload->size()));
        append_bytes(out, *payload, a, b);
      }
      o = sat_add(o, s);
    }
    co_return R{};
  }
  const auto& e = std::get<ErasureLeafNode>(node->v);
  if (req.residual_depth != 1)
    co_return Err(BlobError::decode_failed(cat("tree walk: ErasureLeaf at residual_depth=", unsigned{req.residual_depth},
                                               " \xE2\x80\x94 actual tree depth disagrees with BlobRef::Tree.depth")));
  for (const auto& s : e.stripes)
    if (s.encoding.is_rs()) register_stripe(s);
  uint64_t o = 0;
  for (const auto& s : e.stripes) {
    const uint64_t len = s.data_bytes();
    if (req.start < sat_add(o, len) && o < req.end) {
      const uint64_t a = req.start > o ? req.start - o : 0;
      const uint64_t b = std::min(len, req.end - o);
      std::vector<uint8_t> tmp;
      reserve_bounded(tmp, b - a);
      auto direct = co_await read_stripe(s, a, b, tmp);
      if (!direct) {
        if (!s.encoding.is_rs() || !reconstructable(direct.error())) co_return direct;
        tmp.clear();
        auto rebuilt = co_await reconstruct_stripe(s, a, b, tmp);
        if (!rebuilt) co_return rebuilt;
      }
      out.insert(out.end(), tmp.begin(), tmp.end());
    }
    o = sat_add(o, len);
  }
  co_return R{};
}

rt::Task<Result<void, BlobError>> MeshBlobAdapter::read_stripe(const StripeBlock& stripe, uint64_t start, uint64_t end,
                                                               std::vector<uint8_t>& out) {
  uint64_t o = 0;
  for (const auto& c : stripe.chunks) {
    if (c.role.is_parity()) continue;
    const uint64_t s = c.size;
    if (start < sat_add(o, s) && o < end) {
      const uint64_t a = start > o ? start - o : 0;
      const uint64_t b = std::min(s, end - o);
      auto payload = co_await read_chunk(c.hash);
      if (!payload) co_return Err(std::move(payload).error());
      if (payload->size() < s || payload->size() < b) co_return Err(BlobError::chunk_too_short(c.hash, a, b, payload->size()));
      append_bytes(out, *payload, a, b);
    }
    o = sat_add(o, s);
  }
  co_return Result<void, BlobError>{};
}

rt::Task<Result<void, BlobError>> MeshBlobAdapter::reconstruct_stripe(const StripeBlock& stripe, uint64_t start,
                                                                      uint64_t end, std::vector<uint8_t>& out) {
  const unsigned k = stripe.encoding.k, m = stripe.encoding.m;
  if (k + m != stripe.chunks.size())
    co_return Err(BlobError::backend(cat("erasure: stripe shape mismatch \xE2\x80\x94 expected ", k + m, " shards (k=", k,
                                         " + m=", m, "), got ", stripe.chunks.size())));
  size_t shard_len = 0;
  for (size_t i = k; i < k + m; ++i) shard_len = std::max<size_t>(shard_len, stripe.chunks[i].size);
  if (shard_len == 0) co_return Err(BlobError::backend("erasure: stripe has zero-length parity shards; unrecoverable"));
  std::vector<std::optional<std::vector<uint8_t>>> slots(k + m);
  size_t survivors = 0;
  for (size_t i = 0; i < k + m; ++i) {
    auto payload = co_await read_chunk(stripe.chunks[i].hash);
    if (!payload || payload->size() > shard_len) continue;
    auto& slot = slots[i].emplace(shard_len, 0);
    std::copy(payload->begin(), payload->end(), slot.begin());
    ++survivors;
  }
  if (survivors < k)
    co_return Err(BlobError::backend(cat("erasure: stripe unrecoverable \xE2\x80\x94 ", survivors, " chunks survive, need ",
                                         k, " (k); lost ", k + m - survivors, " of ", k + m)));
  auto codec = codec_for(static_cast<uint8_t>(k), static_cast<uint8_t>(m));
  if (!codec) co_return Err(std::move(codec).error());
  if (auto ok = (*codec)->reconstruct_data(slots); !ok) co_return ok;
  uint64_t o = 0;
  for (size_t i = 0; i < k; ++i) {
    const uint64_t s = stripe.chunks[i].size;
    if (start < sat_add(o, s) && o < end) {
      const uint64_t a = start > o ? start - o : 0;
      const uint64_t b = std::min(s, end - o);
      if (!slots[i]) co_return Err(BlobError::backend(cat("erasure: data shard ", i, " still missing post-reconstruct (internal bug)")));
      if (b < a || slots[i]->size() < b) co_return Err(BlobError::chunk_too_short(stripe.chunks[i].hash, a, b, slots[i]->size()));
      out.insert(out.end(), slots[i]->begin() + static_cast<ptrdiff_t>(a), slots[i]->begin() + static_cast<ptrdiff_t>(b));
    }
    o = sat_add(o, s);
  }
  co_return Result<void, BlobError>{};
}

std::optional<TreeNodeCacheStats> MeshBlobAdapter::tree_node_cache_stats() const {
  if (!node_cache_) return std::nullopt;
  return node_cache_->stats();
}

}  // namespace zor::vaultmere
