#include "vaultmere/blob/hashing.h"

#include <memory>

#include "crypto/blake3.h"
#include "rt/join.h"
#include "rt/runtime.h"

namespace zor::vaultmere {

Hash32 blake3_of(std::span<const uint8_t> data) { return crypto::blake3_hash(data); }

rt::Task<Result<HashedChunk, BlobError>> hash_owned_chunk(std::vector<uint8_t> data) {
  if (data.size() < kInlineHashLimitBytes) {
    const Hash32 h = blake3_of(data);
    co_return HashedChunk{h, std::move(data)};
  }
  auto handle = rt::Handle::current();
  if (!handle) co_return Err(BlobError::backend("BLAKE3 blocking job panicked: no runtime on this thread"));
  // A move-only result: join() hands it over instead of copying the buffer.
  auto job = handle->spawn_blocking([d = std::move(data)]() mutable {
    const Hash32 h = blake3_of(d);
    return std::make_unique<HashedChunk>(HashedChunk{h, std::move(d)});
  });
  auto joined = co_await job.join();
  if (!joined) co_return Err(BlobError::backend("BLAKE3 blocking job panicked: " + joined.error().text));
  co_return std::move(**joined);
}

rt::Task<Hash32> hash_shared_chunk(Bytes data) {
  if (data.size() < kInlineHashLimitBytes) co_return blake3_of(data.span());
  if (auto handle = rt::Handle::current()) {
    auto job = handle->spawn_blocking([d = data] { return blake3_of(d.span()); });
    auto joined = co_await job.join();
    if (joined) co_return *joined;
  }
  co_return blake3_of(data.span());
}

}  // namespace zor::vaultmere
