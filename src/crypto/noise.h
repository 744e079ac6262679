// Noise_NKpsk0_25519_ChaChaPoly_BLAKE2s: our own state machine for the one
// Noise pattern the system speaks, on the primitives of this layer.
//
//   NKpsk0:
//     <- s
//     ...
//     -> psk, e, es
//     <- e, ee
//
// The initiator knows the responder's static public key in advance and has
// no static key of its own; both sides hold the same 32-byte pre-shared key,
// mixed in before anything else. Every message is the sender's 32-byte
// ephemeral public key followed by the encrypted payload and its 16-byte tag.
//
// Guarantees beyond the bare framework:
// - a read that fails (bad tag, wrong size, out of turn) leaves the state
//   exactly as it was, so a later valid message can still be read;
// - an all-zero DH result fails the handshake;
// - input messages of 65536 bytes or more are refused and no written message
//   exceeds 65535 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "crypto/aead.h"
#include "crypto/blake2s.h"
#include "crypto/error.h"
#include "crypto/secret.h"
#include "crypto/x25519.h"

namespace zor::crypto::noise {

inline constexpr std::string_view kProtocolName = "Noise_NKpsk0_25519_ChaChaPoly_BLAKE2s";
inline constexpr size_t kMaxMessageLen = 65535;
inline constexpr size_t kHandshakeOverhead = kX25519KeyLen + kAeadTagLen;  // 48

// One direction of transport after the handshake (Noise CipherState with a
// key): ChaCha20-Poly1305 under the nonce 0^32 || n (n little-endian, 64 bits).
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const Key32& k) noexcept : k_(k), has_key_(true) {}

  bool has_key() const noexcept { return has_key_; }
  uint64_t nonce() const noexcept { return n_; }

  // ciphertext || tag. Fails when the nonce space is exhausted.
  Result<std::vector<uint8_t>, CryptoError> encrypt_with_ad(std::span<const uint8_t> ad,
                                                            std::span<const uint8_t> plaintext);
  // The nonce advances only on success.
  Result<std::vector<uint8_t>, CryptoError> decrypt_with_ad(std::span<const uint8_t> ad,
                                                            std::span<const uint8_t> ciphertext);

 private:
  Key32 k_;
  bool has_key_ = false;
  uint64_t n_ = 0;
};

struct TransportPair {
  CipherState send;
  CipherState recv;
};

class HandshakeState {
 public:
  static HandshakeState initiator(const Key32& psk, const PublicKey32& responder_static,
                                  std::span<const uint8_t> prologue) noexcept;
  // The keypair's public half must be its secret's (StaticKeypair::generate
  // and from_secret make it so): it is mixed in as it is, so a responder
  // spends no base-point multiplication per handshake.
  static HandshakeState responder(const Key32& psk, const StaticKeypair& static_keypair,
                                  std::span<const uint8_t> prologue) noexcept;

  // Test hook: the ephemeral key this side will use instead of a random one.
  // Only the published test vectors need this; it has no effect once the
  // ephemeral has been sent.
  void fix_ephemeral_for_testing(const Key32& secret) noexcept { fixed_ephemeral_ = secret; }

  // Writes the next message of this side. Errors: out of turn, finished,
  // payload too long, all-zero DH.
  Result<std::vector<uint8_t>, CryptoError> write_message(std::span<const uint8_t> payload);
  // Reads the peer's next message and returns its payload. On any error the
  // state is unchanged.
  Result<std::vector<uint8_t>, CryptoError> read_message(std::span<const uint8_t> message);

  bool is_initiator() const noexcept { return initiator_; }
  bool is_finished() const noexcept { return step_ >= 2; }
  // The transcript hash h; final once is_finished().
  const Digest32& handshake_hash() const noexcept { return sym_.h; }
  // The final chaining key: depends on every DH of the handshake and on the
  // pre-shared key, unlike the hash, which any holder of the pre-shared key
  // can recompute from the public transcript.
  const Key32& chaining_key() const noexcept { return sym_.ck; }
  // The responder's static public key on the initiator; none on the
  // responder (NK has no initiator static).
  std::optional<PublicKey32> remote_static() const noexcept;

  // Noise Split(): the initiator's sending cipher is the first output.
  // Fails unless the handshake is finished.
  Result<TransportPair, CryptoError> split() const;

 private:
  struct Symmetric {
    Key32 ck;
    Digest32 h{};
    CipherState cs;

    void mix_hash(std::span<const uint8_t> data) noexcept;
    void mix_key(std::span<const uint8_t> ikm) noexcept;
    void mix_key_and_hash(std::span<const uint8_t> ikm) noexcept;
    // Appends ciphertext || tag to `out`.
    void encrypt_and_hash(std::span<const uint8_t> plaintext, std::vector<uint8_t>& out) noexcept;
    bool decrypt_and_hash(std::span<const uint8_t> ciphertext, std::vector<uint8_t>& out) noexcept;
  };

  HandshakeState() = default;
  void initialize(std::span<const uint8_t> prologue, const PublicKey32& responder_static) noexcept;

  bool initiator_ = false;
  int step_ = 0;  // messages processed so far: 0, 1 or 2
  Symmetric sym_;
  Key32 psk_;
  Key32 s_secret_;  // responder only
  PublicKey32 rs_{};  // initiator only
  StaticKeypair e_;
  PublicKey32 re_{};
  std::optional<Key32> fixed_ephemeral_;
};

}  // namespace zor::crypto::noise
