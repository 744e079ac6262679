// BLAKE2s-256 (RFC 7693) through libb2, plain and keyed, with the two
// constructions built on it: HMAC-BLAKE2s (64-byte blocks) and the Noise
// HKDF over it. Keyed results are returned as secrets: in this system they
// are always keys.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "crypto/secret.h"

namespace zor::crypto {

inline constexpr size_t kBlake2sOutLen = 32;
inline constexpr size_t kBlake2sBlockLen = 64;
inline constexpr size_t kBlake2sMaxKeyLen = 32;

using Digest32 = std::array<uint8_t, kBlake2sOutLen>;

// Unkeyed BLAKE2s-256 of the concatenation of `parts`.
Digest32 blake2s_256(std::span<const uint8_t> data) noexcept;
Digest32 blake2s_256(std::initializer_list<std::span<const uint8_t>> parts) noexcept;

// Keyed BLAKE2s-256 (the standard keyed mode: key length in the parameter
// block, the key zero-padded to one block as the first block). The key is
// 1 to 32 bytes; another length is a programming error and fatal.
Key32 blake2s_256_keyed(std::span<const uint8_t> key, std::span<const uint8_t> data) noexcept;
// The same over the concatenation of `parts`, without joining them.
Key32 blake2s_256_keyed(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts) noexcept;

// HMAC-BLAKE2s over the concatenation of `parts`. Keys longer than one
// block are hashed first, as HMAC prescribes.
Key32 hmac_blake2s(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts) noexcept;

// The Noise HKDF: temp = HMAC(chaining_key, ikm); out1 = HMAC(temp, 0x01);
// out2 = HMAC(temp, out1 || 0x02); out3 = HMAC(temp, out2 || 0x03).
// `out3` may be null for the two-output form.
void noise_hkdf(const Key32& chaining_key, std::span<const uint8_t> ikm, Key32& out1, Key32& out2,
                Key32* out3 = nullptr) noexcept;

}  // namespace zor::crypto
