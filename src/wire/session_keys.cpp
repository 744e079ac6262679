#include "wire/session_keys.h"
#include "base/bytes.h"

#include "base/endian.h"

namespace zor::wire {

namespace {

struct RoleLabels {
  std::string_view tx, rx, hop_tx, hop_rx;
};
constexpr RoleLabels kInitiatorLabels{"initiator-tx", "initiator-rx", "route-hop-tx-v1", "route-hop-rx-v1"};
constexpr RoleLabels kResponderLabels{"initiator-rx", "initiator-tx", "route-hop-rx-v1", "route-hop-tx-v1"};

// The first step of derive_key, shared by every label under one secret.
crypto::Key32 kdf_intermediate(const crypto::Key32& secret) noexcept {
  return crypto::blake2s_256_keyed(secret.span(), bytes_of(KDF_DOMAIN));
}

}  // namespace

crypto::Key32 derive_key(const crypto::Key32& secret, std::string_view label) noexcept {
  return crypto::blake2s_256_keyed(kdf_intermediate(secret).span(), bytes_of(label));
}

NoiseHandshake NoiseHandshake::initiator(const crypto::Key32& psk, const crypto::PublicKey32& responder_static,
                                         std::span<const uint8_t> prologue) noexcept {
  return NoiseHandshake(crypto::noise::HandshakeState::initiator(psk, responder_static, prologue));
}

NoiseHandshake NoiseHandshake::responder(const crypto::Key32& psk, const crypto::StaticKeypair& static_keypair,
                                         std::span<const uint8_t> prologue) noexcept {
  return NoiseHandshake(crypto::noise::HandshakeState::responder(psk, static_keypair, prologue));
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
  // derive_key(ck, label) for each label, with its first step done once.
  const crypto::Key32 intermediate = kdf_intermediate(state_.chaining_key());
  const auto derive = [&](std::string_view label) {
    return crypto::blake2s_256_keyed(intermediate.span(), bytes_of(label));
  };
  SessionKeys keys;
  keys.tx_key = derive(labels.tx);
  keys.rx_key = derive(labels.rx);
  keys.route_hop_tx = derive(labels.hop_tx);
  keys.route_hop_rx = derive(labels.hop_rx);
  keys.remote_static = state_.remote_static().value_or(crypto::PublicKey32{});
  keys.handshake_hash = state_.handshake_hash();
  keys.session_id = load_le<uint64_t>(keys.handshake_hash.data());
  return keys;
}

}  // namespace zor::wire
