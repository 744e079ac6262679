// Entity keys the benchmarks derive from one repeated seed byte, so runs
// sign and verify the same messages.
#pragma once

#include <array>
#include <cstdint>

#include "identity/entity.h"

namespace zor::bench {

inline identity::EntityKeypair seeded_keypair(std::uint8_t b) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(b);
  return identity::EntityKeypair::from_seed(seed);
}

}  // namespace zor::bench
