#include "wire/session_keys.h"

#include "base/endian.h"

namespace zor::wire {

namespace {

std::span<const uint8_t> bytes_of(std::string_view s) noexcept {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct RoleLabels {
  std::string_view tx, rx, hop_tx, hop_rx;
};
constexpr RoleLabels kInitiatorLabels{"initiator-tx", "initiator-rx", "route-hop-tx-v1", "route-hop-rx-v1"};
constexpr RoleLabels kResponderLabels{"initiator-rx", "initiator-tx", "route-hop-rx-v1", "route-hop-tx-v1"};

}  // namespace

crypto::Key32 derive_key(const crypto::Key32& secret, std::string_view label) noexcept {
  const crypto::Key32 intermediate = crypto::blake2s_256_keyed(secret.span(), bytes_of(KDF_DOMAIN));
  return crypto::blake2s_256_keyed(intermediate.span(), bytes_of(label));
}

NoiseHandshake NoiseHandshake::initiator(const crypto::Key32& psk, const crypto::PublicKey32& responder_static,
                                         std::span<const uint8_t> prologue) noexcept {
  return NoiseHandshake(crypto::noise::HandshakeState::initiator(psk, responder_static, prologue));
}

NoiseHandshake NoiseHandshake::responder(const crypto::Key32& psk, const crypto::Key32& static_secret,
                                         std::span<const uint8_t> prologue) noexcept {
  return NoiseHandshake(crypto::noise::HandshakeState::responder(psk, static_secret, prologue));
}

Result<std::vector<uint8_t>, crypto::CryptoError> NoiseHandshake::write_message(std::span<const uint8_t> payload) {
  auto r = state_.write_message(payload);
  if (!r) return Err(crypto::CryptoError::handshake("write_message failed: " + r.error().text));
  return r;
}

Result<std::vector<uint8_t>, crypto::CryptoError> NoiseHandshake::read_message(std::span<const uint8_t> message) {
  auto r = state_.read_message(message);
  if (!r) return Err(crypto::CryptoError::handshake("read_message failed: " + r.error().text));
  return r;
}

Result<SessionKeys, crypto::CryptoError> NoiseHandshake::into_session_keys() && {
  if (!state_.is_finished()) return Err(crypto::CryptoError::handshake("handshake not finished"));
  const RoleLabels& labels = state_.is_initiator() ? kInitiatorLabels : kResponderLabels;
  const crypto::Key32& ck = state_.chaining_key();
  SessionKeys keys;
  keys.tx_key = derive_key(ck, labels.tx);
  keys.rx_key = derive_key(ck, labels.rx);
  keys.route_hop_tx = derive_key(ck, labels.hop_tx);
  keys.route_hop_rx = derive_key(ck, labels.hop_rx);
  keys.remote_static = state_.remote_static().value_or(crypto::PublicKey32{});
  keys.handshake_hash = state_.handshake_hash();
  keys.session_id = load_le<uint64_t>(keys.handshake_hash.data());
  return keys;
}

}  // namespace zor::wire
