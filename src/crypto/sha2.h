// SHA-256 and SHA-512 (FIPS 180-4), one-shot digests over a byte string.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace zor::crypto {

using Sha256Digest = std::array<uint8_t, 32>;
using Sha512Digest = std::array<uint8_t, 64>;

Sha256Digest sha256(std::span<const uint8_t> data) noexcept;
Sha512Digest sha512(std::span<const uint8_t> data) noexcept;

inline Sha256Digest sha256(std::string_view s) noexcept {
  return sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
inline Sha512Digest sha512(std::string_view s) noexcept {
  return sha512(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

}  // namespace zor::crypto
