#include "vopex/snapshot_chunks.h"


namespace zor::vopex {

namespace {
std::string dec(uint64_t v) { return std::to_string(v); }
}  // namespace

Result<std::vector<SnapshotReady>, mesh::MigrationError> chunk_snapshot(uint64_t daemon_origin, Bytes encoded,
                                                                        uint64_t seq_through) {
  const uint64_t n = encoded.size();
  if (n <= kSnapshotChunkSize) {
    std::vector<SnapshotReady> one(1);
    one[0] = SnapshotReady{daemon_origin, seq_through, 0, 1, std::move(encoded)};
    return one;
  }
  const uint64_t total = n / kSnapshotChunkSize + (n % kSnapshotChunkSize != 0);
  if (total > 0xFFFFFFFFull) return Err(mesh::MigrationError{mesh::MigrationError::SnapshotTooLarge{n, kMaxChunkableSnapshot}});
  std::vector<SnapshotReady> out;
  out.reserve(total);  // counted from bytes we hold
  for (uint64_t i = 0; i < total; ++i) {
    const uint64_t off = i * kSnapshotChunkSize;
    out.push_back(SnapshotReady{daemon_origin, seq_through, static_cast<uint32_t>(i), static_cast<uint32_t>(total),
                                encoded.slice(off, std::min(kSnapshotChunkSize, n - off))});
  }
  return out;
}

std::string SnapshotChunkError::display() const {
  using K = Kind;
  switch (kind) {
    case K::NoChunks: return "no snapshot chunks";
    case K::ZeroTotal: return "snapshot chunk " + dec(index) + " announces 0 chunks";
    case K::IndexOutOfRange: return "snapshot chunk " + dec(index) + " is outside its " + dec(total) + " chunks";
    case K::Mismatch:
      return "snapshot chunk " + dec(index) +
             " disagrees with the first chunk on daemon_origin, seq_through or total_chunks";
    case K::WrongSize: {
      // Every chunk but the last is full; the last holds 1 to 7000 bytes,
      // or 0 to 7000 when it is the only one.
      const std::string full = dec(kSnapshotChunkSize);
      const std::string expected = index + 1 < total ? full : total == 1 ? "0 to " + full : "1 to " + full;
      return "snapshot chunk " + dec(index) + " of " + dec(total) + " holds " + dec(size) + " bytes; expected " + expected;
    }
    case K::Duplicate: return "snapshot chunk " + dec(index) + " received twice";
    case K::TooLarge: return "snapshot of " + dec(total) + " chunks exceeds the limit of " + dec(limit) + " bytes";
    case K::AfterComplete: return "snapshot chunk " + dec(index) + " arrived after the snapshot was complete";
    case K::Incomplete: return "snapshot incomplete: " + dec(received) + " of " + dec(total) + " chunks";
  }
  return {};
}

Result<std::optional<Bytes>, SnapshotChunkError> SnapshotReassembly::add(const SnapshotReady& chunk) {
  using K = SnapshotChunkError::Kind;
  SnapshotChunkError e;
  e.index = chunk.chunk_index;
  e.total = chunk.total_chunks;
  if (complete_) {
    e.kind = K::AfterComplete;
    return Err(e);
  }
  if (chunk.total_chunks == 0) {
    e.kind = K::ZeroTotal;
    return Err(e);
  }
  if (chunk.chunk_index >= chunk.total_chunks) {
    e.kind = K::IndexOutOfRange;
    return Err(e);
  }
  if (first_) {
    if (chunk.daemon_origin != first_->daemon_origin || chunk.seq_through != first_->seq_through ||
        chunk.total_chunks != first_->total_chunks) {
      e.kind = K::Mismatch;
      return Err(e);
    }
  } else {
    // The smallest snapshot this many chunks can describe.
    const uint64_t least = (uint64_t{chunk.total_chunks} - 1) * kSnapshotChunkSize + (chunk.total_chunks > 1);
    if (least > max_bytes_) {
      e.kind = K::TooLarge;
      e.limit = max_bytes_;
      return Err(e);
    }
  }
  const uint64_t size = chunk.snapshot_bytes.size();
  const bool last = chunk.chunk_index + 1 == chunk.total_chunks;
  const bool size_ok = !last ? size == kSnapshotChunkSize : size <= kSnapshotChunkSize && (size > 0 || chunk.total_chunks == 1);
  if (!size_ok) {
    e.kind = K::WrongSize;
    e.size = size;
    return Err(e);
  }
  // The last chunk fixes the exact size; a full-size last chunk may still
  // take the snapshot past the limit.
  if (last && (uint64_t{chunk.total_chunks} - 1) * kSnapshotChunkSize + size > max_bytes_) {
    e.kind = K::TooLarge;
    e.limit = max_bytes_;
    return Err(e);
  }
  if (chunks_.contains(chunk.chunk_index)) {
    e.kind = K::Duplicate;
    return Err(e);
  }
  if (!first_) first_ = SnapshotReady{chunk.daemon_origin, chunk.seq_through, 0, chunk.total_chunks, Bytes()};
  chunks_.emplace(chunk.chunk_index, chunk.snapshot_bytes);
  if (chunks_.size() < chunk.total_chunks) return std::optional<Bytes>();
  complete_ = true;
  if (chunks_.size() == 1) return std::optional<Bytes>(std::move(chunks_.begin()->second));
  uint64_t total_len = 0;
  for (const auto& [i, b] : chunks_) total_len += b.size();
  BytesMut whole(total_len);  // at most max_bytes_, checked above
  for (const auto& [i, b] : chunks_) whole.append(b.span());
  chunks_.clear();
  return std::optional<Bytes>(whole.freeze());
}

Result<Bytes, SnapshotChunkError> reassemble_snapshot(std::span<const SnapshotReady> chunks, uint64_t max_bytes) {
  if (chunks.empty()) return Err(SnapshotChunkError{});
  SnapshotReassembly r(max_bytes);
  for (const auto& c : chunks) {
    auto got = ZOR_TRY(r.add(c));
    if (got) {
      if (&c != &chunks.back()) {
        // Chunks left over after the set was complete.
        SnapshotChunkError e;
        e.kind = SnapshotChunkError::Kind::AfterComplete;
        e.index = (&c + 1)->chunk_index;
        e.total = (&c + 1)->total_chunks;
        return Err(e);
      }
      return std::move(*got);
    }
  }
  SnapshotChunkError e;
  e.kind = SnapshotChunkError::Kind::Incomplete;
  e.received = r.received();
  e.total = chunks.front().total_chunks;
  return Err(e);
}

}  // namespace zor::vopex
