// The Noise handshake of a session (Noise_NKpsk0_25519_ChaChaPoly_BLAKE2s)
// and the SessionKeys derived when it finishes.
//
// Key derivation: each key is
//     derive_key(ck, label) = BLAKE2s-256(key = BLAKE2s-256(key = ck, "zor-kdf-v1"), label)
// over the handshake's final chaining key ck, with the role labels below.
// The chaining key depends on both ephemeral DH results and on the
// pre-shared key; the handshake hash does not (anyone holding the
// pre-shared key can recompute it from the two public messages), so the
// hash only names the session: session_id is its first 8 bytes read
// little-endian, and the nonce prefix comes from that id.
//
//   key            initiator's label   responder's label
//   tx_key         "initiator-tx"      "initiator-rx"
//   rx_key         "initiator-rx"      "initiator-tx"
//   route_hop_tx   "route-hop-tx-v1"   "route-hop-rx-v1"
//   route_hop_rx   "route-hop-rx-v1"   "route-hop-tx-v1"
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/blake2s.h"
#include "crypto/error.h"
#include "crypto/noise.h"
#include "crypto/secret.h"
#include "crypto/x25519.h"

namespace zor::wire {

inline constexpr std::string_view NOISE_PATTERN = crypto::noise::kProtocolName;
inline constexpr std::string_view KDF_DOMAIN = "zor-kdf-v1";

struct SessionKeys {
  crypto::Key32 tx_key;  // packets this side sends
  crypto::Key32 rx_key;  // packets this side receives
  // The responder's static public key on the initiator; all zero on the
  // responder (the pattern gives the initiator no static key).
  crypto::PublicKey32 remote_static{};
  crypto::Key32 route_hop_tx;
  crypto::Key32 route_hop_rx;
  uint64_t session_id = 0;
  crypto::Digest32 handshake_hash{};
};

// Keyed BLAKE2s twice: intermediate = BLAKE2s(key = secret, KDF_DOMAIN),
// result = BLAKE2s(key = intermediate, label).
crypto::Key32 derive_key(const crypto::Key32& secret, std::string_view label) noexcept;

// One handshake, owned by one driver. Initiator: write, read,
// into_session_keys. Responder: read, write, into_session_keys. Failures are
// CryptoError::Handshake with "write_message failed: {}", "read_message
// failed: {}" or "handshake not finished"; a failed read leaves the
// handshake as it was.
class NoiseHandshake {
 public:
  static NoiseHandshake initiator(const crypto::Key32& psk, const crypto::PublicKey32& responder_static,
                                  std::span<const uint8_t> prologue) noexcept;
  // `static_keypair`: see crypto::noise::HandshakeState::responder.
  static NoiseHandshake responder(const crypto::Key32& psk, const crypto::StaticKeypair& static_keypair,
                                  std::span<const uint8_t> prologue) noexcept;

  Result<std::vector<uint8_t>, crypto::CryptoError> write_message(std::span<const uint8_t> payload);
  Result<std::vector<uint8_t>, crypto::CryptoError> read_message(std::span<const uint8_t> message);

  bool is_initiator() const noexcept { return state_.is_initiator(); }
  bool is_finished() const noexcept { return state_.is_finished(); }

  Result<SessionKeys, crypto::CryptoError> into_session_keys() &&;

  // Test hook (see crypto::noise::HandshakeState).
  void fix_ephemeral_for_testing(const crypto::Key32& secret) noexcept { state_.fix_ephemeral_for_testing(secret); }

 private:
  explicit NoiseHandshake(crypto::noise::HandshakeState s) noexcept : state_(std::move(s)) {}
  crypto::noise::HandshakeState state_;
};

}  // namespace zor::wire
