// Operating-system randomness for non-secret uses (temporary names, jitter
// seeds). Key material comes from crypto/, not from here.
#pragma once

#include "base/error.h"

#include <cstdint>

namespace zor::platform {

// 64 random bits from getrandom(); a failure of the kernel's generator is
// fatal.
uint64_t random_u64() noexcept;
// As random_u64, but a failure of the kernel's generator is returned.
Result<uint64_t, IoError> try_random_u64() noexcept;

}  // namespace zor::platform
