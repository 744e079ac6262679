// Cutting an encoded snapshot into SnapshotReady migration chunks, and
// putting received chunks back together.
//
// Every chunk but the last carries exactly 7,000 bytes (the largest chunk
// the migration message codec accepts); the last carries the remainder, 1
// to 7,000 bytes; a snapshot of at most 7,000 bytes is one chunk (an empty
// one is one empty chunk). All chunks of one snapshot carry the same
// daemon_origin, seq_through and total_chunks.
//
// Reassembly checks each chunk against those rules as it arrives, so a
// malformed, duplicated or foreign chunk is refused with its reason instead
// of corrupting the bytes, and it holds at most the caller's byte limit:
// a chunk count that could only describe a larger snapshot is refused on
// the first chunk, and nothing is reserved by a count read off the wire.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "mesh/dispatch/migration_message.h"

namespace zor::vopex {

inline constexpr uint64_t kSnapshotChunkSize = mesh::MAX_SNAPSHOT_CHUNK_SIZE;
// 7,000 x (2^32 - 1): total_chunks must fit 32 bits.
inline constexpr uint64_t kMaxChunkableSnapshot = kSnapshotChunkSize * 0xFFFFFFFFull;

// The migration message that carries one chunk (the mesh's record of it).
using SnapshotReady = mesh::SnapshotReady;

// The chunks of `encoded`, sharing its buffer (no copy). Fails with
// MigrationError::SnapshotTooLarge { size, max = kMaxChunkableSnapshot }.
Result<std::vector<SnapshotReady>, mesh::MigrationError> chunk_snapshot(uint64_t daemon_origin, Bytes encoded,
                                                                        uint64_t seq_through);

struct SnapshotChunkError {
  enum class Kind : uint8_t {
    NoChunks,         // "no snapshot chunks"
    ZeroTotal,        // "snapshot chunk {index} announces 0 chunks"
    IndexOutOfRange,  // "snapshot chunk {index} is outside its {total} chunks"
    Mismatch,         // "snapshot chunk {index} disagrees with the first chunk on daemon_origin, seq_through or total_chunks"
    WrongSize,        // "snapshot chunk {index} of {total} holds {size} bytes; expected {expected}"
    Duplicate,        // "snapshot chunk {index} received twice"
    TooLarge,         // "snapshot of {total} chunks exceeds the limit of {limit} bytes"
    AfterComplete,    // "snapshot chunk {index} arrived after the snapshot was complete"
    Incomplete,       // "snapshot incomplete: {received} of {total} chunks"
  };
  Kind kind = Kind::NoChunks;
  uint32_t index = 0;
  uint32_t total = 0;
  uint64_t size = 0;      // WrongSize: the chunk's bytes
  uint64_t limit = 0;     // TooLarge
  uint64_t received = 0;  // Incomplete

  std::string display() const;
  friend bool operator==(const SnapshotChunkError&, const SnapshotChunkError&) = default;
};

class SnapshotReassembly {
 public:
  // `max_bytes`: the largest snapshot this reassembly accepts.
  explicit SnapshotReassembly(uint64_t max_bytes) : max_bytes_(max_bytes) {}

  // Takes one chunk, in any order. Returns the whole snapshot once its last
  // missing chunk arrives, nothing before. A refused chunk changes nothing.
  Result<std::optional<Bytes>, SnapshotChunkError> add(const SnapshotReady& chunk);

  uint64_t received() const noexcept { return chunks_.size(); }
  bool complete() const noexcept { return complete_; }

 private:
  uint64_t max_bytes_;
  std::optional<SnapshotReady> first_;  // daemon_origin, seq_through and total of every chunk
  std::map<uint32_t, Bytes> chunks_;
  bool complete_ = false;
};

// The snapshot of a whole set of chunks, given in any order.
Result<Bytes, SnapshotChunkError> reassemble_snapshot(std::span<const SnapshotReady> chunks, uint64_t max_bytes);

}  // namespace zor::vopex
