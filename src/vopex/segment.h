// The in-memory half of a Vopex file: the retained payload bytes (the heap
// segment) and the entries that locate each payload in them.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "vopex/manifest.h"

namespace zor::vopex {

// The heap segment never holds more than this many bytes (3 GiB).
inline constexpr uint64_t kSegmentCapacity = 0xC000'0000ULL;
// A payload must start at an offset that fits 32 bits.
inline constexpr uint64_t kOffsetLimit = UINT32_MAX;

// One retained event: the in-memory form of the 20-byte index record. An
// inline entry carries its 8-byte payload in `payload_offset` and
// `payload_len` (offset first, each little-endian) and has no byte in the
// segment.
using HeapEntry = IndexRecord;

// One materialised event. Copies share the payload.
struct VopexEvent {
  Bytes payload;
  uint64_t seq = 0;
  uint32_t payload_offset = 0;
  uint32_t payload_len = 0;
  uint32_t checksum_word = 0;

  uint32_t checksum() const noexcept { return checksum_word & kChecksumMask; }
  bool is_inline() const noexcept { return (checksum_word & kInlineBit) != 0; }
};

// The bytes of the retained non-inline payloads, in append order; the first
// byte has offset `dat_base()`. They live in a run of pieces followed by the
// tail:
//   - the tail is a buffer appends copy into. It is mutable (exclusively
//     owned, appends write in place) until an event is handed out, then
//     frozen (shared with the events, which slice it without copying); the
//     next append takes it back without a copy when no event still holds
//     it, and copies it otherwise, so readers never see their bytes change;
//   - a piece is immutable: a caller's payload kept as it was handed over
//     (`push_shared`, no copy), or an earlier tail sealed when one was kept.
// A payload always lies wholly inside one piece or the tail.
//
// Not thread-safe: the file's state lock guards it.
class HeapSegment {
 public:
  HeapSegment() : tail_(std::make_shared<std::vector<uint8_t>>()) {}
  // An empty writable segment with `capacity` bytes reserved.
  static HeapSegment with_capacity(size_t capacity);
  // Adopts `bytes` (offset 0 at its first byte), without copying.
  static HeapSegment adopt(std::vector<uint8_t>&& bytes, uint64_t dat_base = 0);

  uint64_t len() const noexcept { return tail_pos_ + tail_->size() - pos_base_; }
  uint64_t dat_base() const noexcept { return dat_base_; }
  uint64_t end() const noexcept { return dat_base_ + len(); }
  bool frozen() const noexcept { return frozen_; }
  // Room reserved in the tail.
  size_t capacity() const noexcept { return tail_->capacity(); }

  // The tail, for appending `extra` more bytes, with room for them; copies
  // it only when a reader still holds it. Grows at least twofold, and asks
  // for transparent huge pages on a large buffer: appending into fresh
  // memory otherwise takes one page fault per 4 KiB, which costs more than
  // copying the bytes.
  std::vector<uint8_t>& make_mut(size_t extra = 0);
  // Appends `payload`: kept as it is when it is large and pins no more
  // memory than its own size, copied into the tail otherwise.
  void push(const Bytes& payload);
  // Drops everything past the first `len` bytes (undoing appends whose
  // write failed; `len` is an earlier len()).
  void truncate(uint64_t len);
  // The bytes from offset `from` (clamped to [dat_base(), end()]) to the
  // end, in order; valid until the next change of the segment.
  std::vector<std::span<const uint8_t>> spans_from(uint64_t from) const;

  // The event of `e`, or none when its payload was evicted, lies past the
  // end, straddles pieces or fails its checksum.
  std::optional<VopexEvent> event_for(const HeapEntry& e);
  // Drops the bytes before `new_base` (never past the end).
  void evict_prefix(uint64_t new_base);
  // Renumbers the first byte (compaction: memory mirrors a new "dat").
  void set_dat_base(uint64_t base) noexcept { dat_base_ = base; }

 private:
  // Positions count bytes since the segment was made and are never
  // renumbered; offset o sits at position o - dat_base_ + pos_base_.
  struct Piece {
    uint64_t pos;
    Bytes bytes;
  };
  // The piece holding position `pos`, or else the first piece after it.
  std::deque<Piece>::const_iterator piece_at(uint64_t pos) const;
  // Turns a non-empty tail into a piece and starts an empty one.
  void seal_tail();

  std::deque<Piece> pieces_;
  std::shared_ptr<std::vector<uint8_t>> tail_;
  uint64_t tail_pos_ = 0;
  uint64_t pos_base_ = 0;
  bool frozen_ = false;
  uint64_t dat_base_ = 0;
};

// The 8-byte payload an inline entry carries.
Bytes inline_payload(const HeapEntry& e);

}  // namespace zor::vopex
