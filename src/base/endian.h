// Loads and stores of integers at unaligned byte addresses: the one place
// the system turns integers into wire, file and hash-input bytes and back.
// Every fixed layout (packet headers, record layouts, nonces, compact
// floats, relay frames) goes through these, so the byte order is written
// down once and does not depend on the host. Little-endian is the system's
// order; big-endian appears only where a layout says so (relay frame ids).
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zor {

// Writes the sizeof(T) low-order-first bytes of `v` at p[0..sizeof(T)).
// Signed values are stored as their two's-complement bits.
template <std::integral T>
inline void store_le(uint8_t* p, T value) noexcept {
  auto v = static_cast<std::make_unsigned_t<T>>(value);
  if constexpr (std::endian::native != std::endian::little) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

// Reads sizeof(T) bytes at p as a little-endian T.
template <std::integral T>
inline T load_le(const uint8_t* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native != std::endian::little) v = std::byteswap(v);
  return v;
}

template <std::integral T>
inline void store_be(uint8_t* p, T value) noexcept {
  auto v = static_cast<std::make_unsigned_t<T>>(value);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

template <std::integral T>
inline T load_be(const uint8_t* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

}  // namespace zor
