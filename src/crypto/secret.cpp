#include "crypto/secret.h"

#include <sodium.h>

namespace zor::crypto {

void wipe(void* p, size_t n) noexcept { sodium_memzero(p, n); }

bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zor::crypto
