// Hashers for the concurrent tables of the identity and channel layers.
// Their keys are chosen by peers (entity ids, node ids, channel names), so
// each hasher is keyed with a random value drawn once per thread: a peer
// cannot grind keys that collide in every process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

namespace zor::identity {

// The calling thread's hashing key; random, drawn on first use.
uint64_t thread_hash_key() noexcept;

// XXH3-64 of the bytes, seeded with the key.
uint64_t keyed_hash_bytes(uint64_t key, std::span<const uint8_t> data) noexcept;

// A hasher for integers, texts, types with a member `keyed_hash(uint64_t key)`,
// and types that expose their identity as bytes through `hash_bytes(const T&)`
// found by argument-dependent lookup.
struct RandomKeyedHash {
  uint64_t key = thread_hash_key();

  template <class T>
  size_t operator()(const T& v) const noexcept {
    if constexpr (requires { v.keyed_hash(key); }) {
      return static_cast<size_t>(v.keyed_hash(key));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      const std::string_view sv = v;
      return static_cast<size_t>(
          keyed_hash_bytes(key, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sv.data()), sv.size())));
    } else if constexpr (std::is_integral_v<T>) {
      const auto x = static_cast<uint64_t>(v);
      return static_cast<size_t>(keyed_hash_bytes(key, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&x), sizeof x)));
    } else {
      return static_cast<size_t>(keyed_hash_bytes(key, hash_bytes(v)));
    }
  }
};

}  // namespace zor::identity
