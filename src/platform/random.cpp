#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/fatal.h"

namespace zor::platform {

Result<uint64_t, IoError> try_random_u64() noexcept {
  uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  size_t got = 0;
  while (got < sizeof v) {
    const ssize_t n = getrandom(p + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(IoError::from_errno(errno));
    }
    got += static_cast<size_t>(n);
  }
  return v;
}

uint64_t random_u64() noexcept {
  uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  size_t got = 0;
  while (got < sizeof v) {
    const ssize_t n = getrandom(p + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("random", std::string("getrandom failed: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  return v;
}

}  // namespace zor::platform
