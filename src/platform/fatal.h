// Conditions that must end the process: print one "FATAL: " line to stderr,
// flush, abort. Never unwinds into a host.
#pragma once

#include <string_view>

namespace zor::platform {

[[noreturn]] void fatal(std::string_view area, std::string_view why) noexcept;

// The same with the whole text after "FATAL: " given by the caller.
[[noreturn]] void fatal_line(std::string_view text) noexcept;

}  // namespace zor::platform
