// CryptoError: the error of the crypto layer and of everything that opens,
// seals or handshakes on top of it. Variants are in their documented order.
#pragma once

#include <string>

namespace zor::crypto {

struct CryptoError {
  enum class Kind { Handshake, Encryption, Decryption, InvalidKey, InvalidNonce };
  Kind kind = Kind::Handshake;
  std::string text;  // unused by InvalidNonce

  static CryptoError handshake(std::string t) { return {Kind::Handshake, std::move(t)}; }
  static CryptoError encryption(std::string t) { return {Kind::Encryption, std::move(t)}; }
  static CryptoError decryption(std::string t) { return {Kind::Decryption, std::move(t)}; }
  static CryptoError invalid_key(std::string t) { return {Kind::InvalidKey, std::move(t)}; }
  static CryptoError invalid_nonce() { return {Kind::InvalidNonce, {}}; }

  // "handshake error: {}", "encryption error: {}", "decryption error: {}",
  // "invalid key: {}", "invalid nonce".
  std::string display() const;

  friend bool operator==(const CryptoError&, const CryptoError&) = default;
};

}  // namespace zor::crypto
