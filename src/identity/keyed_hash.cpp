#include "identity/keyed_hash.h"

#include <xxhash.h>

#include "platform/random.h"

namespace zor::identity {

uint64_t thread_hash_key() noexcept {
  thread_local const uint64_t key = platform::random_u64();
  return key;
}

uint64_t keyed_hash_bytes(uint64_t key, std::span<const uint8_t> data) noexcept {
  return XXH3_64bits_withSeed(data.data(), data.size(), key);
}

}  // namespace zor::identity
