// Cryptographically secure randomness from the operating system (through
// libsodium). Failure to obtain randomness is fatal: no caller can continue
// safely without it.
#pragma once

#include <cstdint>
#include <span>

namespace zor::crypto {

void fill_random(std::span<uint8_t> out) noexcept;
uint64_t random_u64() noexcept;

// Makes sure the library behind these wrappers is initialised; every wrapper
// calls it, so callers never need to.
void ensure_init() noexcept;

}  // namespace zor::crypto
