// Chunking of tree stores: fixed-size chunks, or content-defined chunks
// found by FastCDC 2020 (normalised chunking level 2), whose cut points
// depend on the content only, so equal runs of bytes in different blobs,
// on any node, become equal chunks that are stored once.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "vaultmere/blob/error.h"

namespace zor::vaultmere {

struct ChunkingStrategy {
  enum class Kind : uint8_t { Fixed, Cdc };
  Kind kind = Kind::Fixed;
  uint32_t size = 4194304;  // Fixed
  uint32_t min = 0, avg = 0, max = 0;  // Cdc

  static ChunkingStrategy fixed(uint32_t size) { return {Kind::Fixed, size}; }
  static ChunkingStrategy cdc(uint32_t min, uint32_t avg, uint32_t max) { return {Kind::Cdc, 0, min, avg, max}; }
  static ChunkingStrategy production_cdc() { return cdc(1048576, 4194304, 16777216); }
};

// The replicated store path accepts only the production values: Fixed
// 4 MiB, or Cdc (1 MiB, 4 MiB, 16 MiB).
Result<void, BlobError> check_production_chunking(const ChunkingStrategy& s);
// Bounds: min 64..=1 MiB, avg 256..=4 MiB, max 1 KiB..=16 MiB, min < avg < max.
Result<void, BlobError> validate_cdc_params(uint32_t min, uint32_t avg, uint32_t max);

// The published FastCDC 2020 gear table: entry i is the first 8 bytes, big
// endian, of the MD5 digest of 64 bytes of value i.
extern const std::array<uint64_t, 256> kFastCdcGear;
// The published masks by number of one-bits (index 5..25).
extern const std::array<uint64_t, 26> kFastCdcMasks;

// One FastCDC step: the length of the first chunk of `data` (1 ≤ c ≤
// min(max, len)), or len when data is at most min.
struct FastCdcParams {
  uint32_t min, avg, max;
  uint64_t mask_s, mask_l, mask_s_ls, mask_l_ls;
  static FastCdcParams make(uint32_t min, uint32_t avg, uint32_t max);
};
size_t fastcdc_cut(const FastCdcParams& p, std::span<const uint8_t> data);

// A chunk the streaming cutter found: consecutive views of the pushed
// items, in content order, together `size()` bytes.
class CdcChunk {
 public:
  size_t size() const { return size_; }
  const std::vector<Bytes>& pieces() const { return pieces_; }
  // The chunk as one buffer: the piece itself when there is one, else one
  // copy of the pieces.
  Bytes join() const;

 private:
  friend class CdcCutter;
  std::vector<Bytes> pieces_;
  size_t size_ = 0;
};

// The streaming cutter: push items, take every chunk next_cut() finds,
// finish() at the end. A cut is taken only strictly inside the buffered
// data or at max; a chunk that would end exactly at the end of what arrived
// so far waits. Items are held as they came, never copied: the scan walks
// across them (a hashed pair of bytes may straddle two items) and a chunk
// is handed out as views of them. Scanning resumes where the last attempt
// stopped (the gear hash of a position depends only on the bytes before it
// and the mask only on the position), so a stream of small items is
// scanned once, each item while it is still in cache.
class CdcCutter {
 public:
  static Result<CdcCutter, BlobError> create(uint32_t min, uint32_t avg, uint32_t max);

  void push(Bytes item);
  std::optional<CdcChunk> next_cut();
  std::vector<CdcChunk> finish();
  size_t buffered() const { return buffered_; }

 private:
  explicit CdcCutter(FastCdcParams p) : p_(p) {}
  CdcChunk split(size_t n);
  // Scans on from the saved position over the first `limit` buffered bytes;
  // the cut length, or nullopt when none lies inside.
  std::optional<size_t> scan(size_t limit);

  FastCdcParams p_;
  std::deque<Bytes> items_;  // items_[0] from head_ on, then the rest whole
  size_t head_ = 0;
  size_t buffered_ = 0;
  // Saved scan state of the current chunk: the next position to hash
  // (relative to the chunk), the item and offset it lies at, and the gear
  // hash of the bytes before it in its one-byte form.
  size_t scan_pos_ = 0;
  size_t scan_item_ = 0;
  size_t scan_off_ = 0;
  uint64_t scan_hash_ = 0;
  bool scan_started_ = false;
};

}  // namespace zor::vaultmere
