#include "crypto/error.h"

#include <array>
#include <string_view>

namespace zor::crypto {

std::string CryptoError::display() const {
  // Prefix per kind, in enum order; InvalidNonce carries no text.
  static constexpr std::array<std::string_view, 5> kPrefix = {
      "handshake error: ", "encryption error: ", "decryption error: ", "invalid key: ", "invalid nonce"};
  const auto prefix = kPrefix[static_cast<size_t>(kind)];
  if (kind == Kind::InvalidNonce) return std::string(prefix);
  std::string out(prefix);
  out += text;
  return out;
}

}  // namespace zor::crypto
