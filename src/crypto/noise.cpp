#include "crypto/noise.h"
#include "base/bytes.h"

#include <algorithm>
#include <string>

#include "base/endian.h"
#include "base/error.h"

namespace zor::crypto::noise {

namespace {

ChaChaNonce noise_nonce(uint64_t n) noexcept {
  ChaChaNonce nonce{};
  store_le(nonce.data() + 4, n);
  return nonce;
}

CryptoError fail(std::string why) { return CryptoError::handshake(std::move(why)); }

// The responder's "es" of the latest message 1 read on this thread: its
// static secret with the initiator's ephemeral, and the DH of the two. A
// socket that expects several peers at once offers each message 1 to one
// responder per expected peer in turn, on one thread, until one reads it;
// they share the static key and differ only in their prologue, so the DH,
// nearly all the cost of a read, is done once per message instead of once
// per responder. The result is a pure function of the two keys, so a hit
// changes nothing about what a read decides.
struct FirstMessageDh {
  Key32 secret;
  PublicKey32 remote_ephemeral{};
  Key32 dh;
  bool valid = false;
};

Result<Key32, CryptoError> responder_es(const Key32& secret, const PublicKey32& re) noexcept {
  thread_local FirstMessageDh last;
  if (last.valid && last.remote_ephemeral == re && last.secret == secret) return last.dh;
  auto dh = x25519_dh(secret, re);
  if (!dh) return dh;
  last.secret = secret;
  last.remote_ephemeral = re;
  last.dh = *dh;
  last.valid = true;
  return dh;
}

}  // namespace

// ---- CipherState ----

Result<std::vector<uint8_t>, CryptoError> CipherState::encrypt_with_ad(std::span<const uint8_t> ad,
                                                                       std::span<const uint8_t> plaintext) {
  if (!has_key_) return std::vector<uint8_t>(plaintext.begin(), plaintext.end());
  if (n_ == UINT64_MAX) return Err(CryptoError::invalid_nonce());  // 2^64-1 is reserved
  std::vector<uint8_t> out(plaintext.begin(), plaintext.end());
  const AeadTag tag = ChaCha20Poly1305(k_).seal_in_place(noise_nonce(n_), ad, out);
  out.insert(out.end(), tag.begin(), tag.end());
  ++n_;
  return out;
}

Result<std::vector<uint8_t>, CryptoError> CipherState::decrypt_with_ad(std::span<const uint8_t> ad,
                                                                       std::span<const uint8_t> ciphertext) {
  if (!has_key_) return std::vector<uint8_t>(ciphertext.begin(), ciphertext.end());
  if (n_ == UINT64_MAX) return Err(CryptoError::invalid_nonce());
  if (ciphertext.size() < kAeadTagLen) return Err(CryptoError::decryption("buffer too small"));
  const size_t len = ciphertext.size() - kAeadTagLen;
  std::vector<uint8_t> out(ciphertext.begin(), ciphertext.begin() + static_cast<ptrdiff_t>(len));
  if (!ChaCha20Poly1305(k_).open_in_place(noise_nonce(n_), ad, out, ciphertext.subspan(len).first<kAeadTagLen>()))
    return Err(CryptoError::decryption("decryption failed"));
  ++n_;
  return out;
}

// ---- SymmetricState ----

void HandshakeState::Symmetric::mix_hash(std::span<const uint8_t> data) noexcept { h = blake2s_256({h, data}); }

void HandshakeState::Symmetric::mix_key(std::span<const uint8_t> ikm) noexcept {
  Key32 new_ck, temp_k;
  noise_hkdf(ck, ikm, new_ck, temp_k);
  ck = std::move(new_ck);
  cs = CipherState(temp_k);
}

void HandshakeState::Symmetric::mix_key_and_hash(std::span<const uint8_t> ikm) noexcept {
  Key32 new_ck, temp_h, temp_k;
  noise_hkdf(ck, ikm, new_ck, temp_h, &temp_k);
  ck = std::move(new_ck);
  mix_hash(temp_h.span());
  cs = CipherState(temp_k);
}

void HandshakeState::Symmetric::encrypt_and_hash(std::span<const uint8_t> plaintext,
                                                 std::vector<uint8_t>& out) noexcept {
  // The key is set by the psk token before any payload, and a handshake
  // nonce never comes near 2^64 - 1, so this cannot fail.
  auto ct = cs.encrypt_with_ad(h, plaintext);
  mix_hash(*ct);
  out.insert(out.end(), ct->begin(), ct->end());
}

bool HandshakeState::Symmetric::decrypt_and_hash(std::span<const uint8_t> ciphertext,
                                                 std::vector<uint8_t>& out) noexcept {
  auto pt = cs.decrypt_with_ad(h, ciphertext);
  if (!pt) return false;
  mix_hash(ciphertext);
  out = std::move(*pt);
  return true;
}

// ---- HandshakeState ----

void HandshakeState::initialize(std::span<const uint8_t> prologue, const PublicKey32& responder_static) noexcept {
  // The protocol name is longer than the hash, so h starts as its hash.
  sym_.h = blake2s_256(bytes_of(kProtocolName));
  sym_.ck.assign(sym_.h);
  sym_.mix_hash(prologue);
  sym_.mix_hash(responder_static);  // pre-message "<- s"
}

HandshakeState HandshakeState::initiator(const Key32& psk, const PublicKey32& responder_static,
                                         std::span<const uint8_t> prologue) noexcept {
  HandshakeState hs;
  hs.initiator_ = true;
  hs.psk_ = psk;
  hs.rs_ = responder_static;
  hs.initialize(prologue, responder_static);
  return hs;
}

HandshakeState HandshakeState::responder(const Key32& psk, const StaticKeypair& static_keypair,
                                         std::span<const uint8_t> prologue) noexcept {
  HandshakeState hs;
  hs.initiator_ = false;
  hs.psk_ = psk;
  hs.s_secret_ = static_keypair.secret_key;
  hs.initialize(prologue, static_keypair.public_key);
  return hs;
}

std::optional<PublicKey32> HandshakeState::remote_static() const noexcept {
  if (initiator_) return rs_;
  return std::nullopt;
}

Result<std::vector<uint8_t>, CryptoError> HandshakeState::write_message(std::span<const uint8_t> payload) {
  if (is_finished()) return Err(fail("handshake already finished"));
  // Message 1 is the initiator's, message 2 the responder's.
  if ((step_ == 0) != initiator_) return Err(fail("not this side's turn to write"));
  if (payload.size() > kMaxMessageLen - kHandshakeOverhead)
    return Err(fail("payload of " + std::to_string(payload.size()) + " bytes is too long for a handshake message"));

  // Work on a copy so a failed DH leaves this state as it was.
  HandshakeState next = *this;
  Symmetric& sym = next.sym_;
  std::vector<uint8_t> msg;
  msg.reserve(kHandshakeOverhead + payload.size());

  if (step_ == 0) sym.mix_key_and_hash(next.psk_.span());  // psk

  // e (in a psk handshake the ephemeral is also mixed into the key)
  next.e_ = fixed_ephemeral_ ? StaticKeypair::from_secret(*fixed_ephemeral_) : StaticKeypair::generate();
  msg.insert(msg.end(), next.e_.public_key.begin(), next.e_.public_key.end());
  sym.mix_hash(next.e_.public_key);
  sym.mix_key(next.e_.public_key);

  // es (initiator: e with the responder's static) or ee (responder)
  const PublicKey32& peer = step_ == 0 ? next.rs_ : next.re_;
  auto dh = x25519_dh(next.e_.secret_key, peer);
  if (!dh) return Err(fail(dh.error().text));
  sym.mix_key(dh->span());

  sym.encrypt_and_hash(payload, msg);
  next.step_ = step_ + 1;
  *this = std::move(next);
  return msg;
}

Result<std::vector<uint8_t>, CryptoError> HandshakeState::read_message(std::span<const uint8_t> message) {
  if (is_finished()) return Err(fail("handshake already finished"));
  if ((step_ == 0) == initiator_) return Err(fail("not this side's turn to read"));
  if (message.size() > kMaxMessageLen)
    return Err(fail("message of " + std::to_string(message.size()) + " bytes exceeds 65535 bytes"));
  if (message.size() < kHandshakeOverhead) return Err(fail("message too short"));

  HandshakeState next = *this;
  Symmetric& sym = next.sym_;

  if (step_ == 0) sym.mix_key_and_hash(next.psk_.span());  // psk

  std::copy_n(message.begin(), kX25519KeyLen, next.re_.begin());  // e
  sym.mix_hash(next.re_);
  sym.mix_key(next.re_);

  // es (responder: its static with the initiator's e) or ee (initiator)
  auto dh = step_ == 0 ? responder_es(next.s_secret_, next.re_) : x25519_dh(next.e_.secret_key, next.re_);
  if (!dh) return Err(fail(dh.error().text));
  sym.mix_key(dh->span());

  std::vector<uint8_t> payload;
  if (!sym.decrypt_and_hash(message.subspan(kX25519KeyLen), payload)) return Err(fail("decryption failed"));
  next.step_ = step_ + 1;
  *this = std::move(next);
  return payload;
}

Result<TransportPair, CryptoError> HandshakeState::split() const {
  if (!is_finished()) return Err(fail("handshake not finished"));
  Key32 k1, k2;
  noise_hkdf(sym_.ck, {}, k1, k2);
  if (initiator_) return TransportPair{CipherState(k1), CipherState(k2)};
  return TransportPair{CipherState(k2), CipherState(k1)};
}

}  // namespace zor::crypto::noise
