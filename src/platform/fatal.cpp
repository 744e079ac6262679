#include "platform/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace zor::platform {

void fatal(std::string_view area, std::string_view why) noexcept {
  std::fprintf(stderr, "FATAL: %.*s: %.*s\n", static_cast<int>(area.size()), area.data(),
               static_cast<int>(why.size()), why.data());
  std::fflush(stderr);
  std::abort();
}

void fatal_line(std::string_view text) noexcept {
  std::fprintf(stderr, "FATAL: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace zor::platform
