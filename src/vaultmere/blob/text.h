// cat(...): the blob store's message texts, built from pieces. Integers are
// written in decimal, everything else as text.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace zor::vaultmere {

namespace detail {
inline void cat_one(std::string& out, std::string_view s) { out += s; }
inline void cat_one(std::string& out, const char* s) { out += s; }
inline void cat_one(std::string& out, const std::string& s) { out += s; }
template <std::integral I>
  requires(!std::same_as<I, char> && !std::same_as<I, bool>)
void cat_one(std::string& out, I v) {
  out += std::to_string(v);
}
}  // namespace detail

template <class... A>
std::string cat(const A&... a) {
  std::string out;
  (detail::cat_one(out, a), ...);
  return out;
}

}  // namespace zor::vaultmere
