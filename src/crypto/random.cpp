#include "crypto/random.h"

#include <sodium.h>

#include "platform/fatal.h"

namespace zor::crypto {

void ensure_init() noexcept {
  // sodium_init is idempotent and thread-safe; a function-local static keeps
  // the check to one atomic load after the first call.
  static const bool ok = sodium_init() >= 0;
  if (!ok) platform::fatal("crypto", "libsodium failed to initialise");
}

void fill_random(std::span<uint8_t> out) noexcept {
  ensure_init();
  randombytes_buf(out.data(), out.size());
}

uint64_t random_u64() noexcept {
  uint64_t v = 0;
  fill_random(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v;
}

}  // namespace zor::crypto
