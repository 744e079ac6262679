// BLAKE3 (the official C implementation with its SIMD back ends): content
// hashes, keyed hashes and context-separated key derivation.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "crypto/secret.h"

namespace zor::crypto {

inline constexpr size_t kBlake3OutLen = 32;
using Blake3Digest = std::array<uint8_t, kBlake3OutLen>;

Blake3Digest blake3_hash(std::span<const uint8_t> data) noexcept;
Blake3Digest blake3_keyed(const Key32& key, std::span<const uint8_t> data) noexcept;
// BLAKE3's derive_key mode: `context` is a fixed, application-chosen text
// that separates uses; the result is key material.
Key32 blake3_derive_key(std::string_view context, std::span<const uint8_t> material) noexcept;

// Incremental hashing for content that arrives in pieces.
class Blake3Hasher {
 public:
  Blake3Hasher() noexcept;
  explicit Blake3Hasher(const Key32& key) noexcept;
  ~Blake3Hasher();
  Blake3Hasher(Blake3Hasher&&) noexcept;
  Blake3Hasher& operator=(Blake3Hasher&&) noexcept;

  void update(std::span<const uint8_t> data) noexcept;
  Blake3Digest finalize() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace zor::crypto
