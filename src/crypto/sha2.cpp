#include "crypto/sha2.h"

#include <sodium.h>

#include "crypto/random.h"

namespace zor::crypto {

Sha256Digest sha256(std::span<const uint8_t> data) noexcept {
  ensure_init();
  Sha256Digest out{};
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

Sha512Digest sha512(std::span<const uint8_t> data) noexcept {
  ensure_init();
  Sha512Digest out{};
  crypto_hash_sha512(out.data(), data.data(), data.size());
  return out;
}

}  // namespace zor::crypto
