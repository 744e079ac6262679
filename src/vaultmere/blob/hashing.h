// Chunk hashing off the asynchronous workers: content of 131,072 bytes or
// more is hashed by a job on the runtime's blocking pool (a 16 MiB chunk
// would stall a worker); shorter content is hashed on the calling task,
// where it is faster than the hand-off.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "rt/task.h"
#include "vaultmere/blob/error.h"

namespace zor::vaultmere {

inline constexpr size_t kInlineHashLimitBytes = 131072;

Hash32 blake3_of(std::span<const uint8_t> data);

struct HashedChunk {
  Hash32 hash{};
  std::vector<uint8_t> data;  // the buffer given, moved through unchanged
};

// Moves the buffer into the job and back. A job the runtime lost (shutdown)
// is a Backend error naming the BLAKE3 blocking job.
rt::Task<Result<HashedChunk, BlobError>> hash_owned_chunk(std::vector<uint8_t> data);
// The caller keeps its reference; a lost job falls back to hashing here, so
// the hash is always delivered.
rt::Task<Hash32> hash_shared_chunk(Bytes data);

}  // namespace zor::vaultmere
