#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/hex.h"
#include "crypto/secret.h"

namespace zor::wire::testing {

inline crypto::Key32 filled_key(uint8_t v) {
  crypto::Key32 k;
  for (size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<uint8_t>(v + i);
  return k;
}

inline Bytes bytes(std::string_view s) { return Bytes::copy_from(s); }
inline std::vector<uint8_t> unhex(std::string_view h) { return *hex_decode(h); }
inline std::string hex(const Bytes& b) { return hex_encode(b.span()); }

// A private copy of `packet` (so a test can flip a byte).
inline std::vector<uint8_t> mutable_copy(const Bytes& packet) { return {packet.begin(), packet.end()}; }

}  // namespace zor::wire::testing
