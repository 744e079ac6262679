// ChaCha20Poly1305Context: ChaCha20-Poly1305 (IETF) for many messages under
// one key, through one reusable OpenSSL EVP cipher context. The key is
// installed in the context once; each message sets only its nonce, then the
// associated data, the bytes in place and the tag. Same algorithm as
// ChaCha20Poly1305 (aead.h), so both produce and accept the same bytes.
//
// Short messages go through libsodium instead: its fixed cost per message
// is lower than EVP's (no parameter lookups per call), while EVP's ChaCha20
// and Poly1305 are faster per byte. Measured on x86-64 (OpenSSL 3.0,
// libsodium 1.0.18), libsodium is ahead up to about 300 bytes (by 40 % for
// an empty message) and EVP from there on (by 50-70 % for 8 KiB), so the
// default switch point is kOpenSslFrom. The switch never changes a byte.
//
// The context is made on the first message that goes through it after
// construction or rekey(), so an object that only sees short messages, or
// none, costs no OpenSSL allocation. When OpenSSL cannot provide one
// (allocation failure, cipher unavailable), the object works through
// libsodium instead, with the same results; engine() tells which.
//
// One object belongs to one user at a time: seal and open change the
// context, so they are not const and two threads must never call them on
// the same object at once. Give each thread (each packet builder, each
// session's receive path) its own.
//
// open_in_place decrypts where the bytes lie and checks the tag at the end
// (in constant time); on failure it zeroes the buffer, so neither
// unauthenticated plaintext nor the rejected ciphertext survives in it.
//
// Key material: the key is kept in a Secret (wiped on destruction and
// overwritten by rekey); the OpenSSL context, which holds the key schedule, is freed with
// EVP_CIPHER_CTX_free, which clears it.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/aead.h"
#include "crypto/secret.h"

// OpenSSL's EVP_CIPHER_CTX, declared here without its headers.
struct evp_cipher_ctx_st;

namespace zor::crypto {

class ChaCha20Poly1305Context {
 public:
  // What serves messages of openssl_from() bytes or more.
  enum class Engine : uint8_t {
    Pending,  // none of them since construction or rekey(): no context yet
    OpenSsl,  // a keyed EVP context
    Sodium,   // OpenSSL could not provide a context: libsodium
  };

  // The default length from which messages go through OpenSSL.
  static constexpr size_t kOpenSslFrom = 320;

  ChaCha20Poly1305Context() noexcept = default;  // all-zero key
  // `openssl_from` 0 sends every message through OpenSSL.
  explicit ChaCha20Poly1305Context(const Key32& key, size_t openssl_from = kOpenSslFrom) noexcept
      : sodium_(key), openssl_from_(openssl_from) {}
  ~ChaCha20Poly1305Context();
  ChaCha20Poly1305Context(const ChaCha20Poly1305Context&) = delete;
  ChaCha20Poly1305Context& operator=(const ChaCha20Poly1305Context&) = delete;

  // Installs another key; the context is re-keyed at the next message that
  // goes through it (and OpenSSL is tried again if it failed before). The
  // key it already has leaves a keyed context as it is.
  void rekey(const Key32& key) noexcept;

  AeadTag seal_in_place(const ChaChaNonce& nonce, std::span<const uint8_t> ad, std::span<uint8_t> data) noexcept;
  // `tag` may lie right after `data` (a received datagram opened where it
  // lies); it must not overlap `data`.
  [[nodiscard]] bool open_in_place(const ChaChaNonce& nonce, std::span<const uint8_t> ad, std::span<uint8_t> data,
                                   std::span<const uint8_t, kAeadTagLen> tag) noexcept;

  Engine engine() const noexcept { return engine_; }
  size_t openssl_from() const noexcept { return openssl_from_; }

  // Test hook: while on, every context the calling thread tries to make
  // fails as an allocation failure would.
  static void refuse_contexts_on_this_thread(bool refuse) noexcept;

 private:
  // EVP counts bytes in an int; longer inputs go through libsodium.
  static constexpr size_t kEvpMaxLen = INT_MAX;

  // True when a message of `ad_len` and `len` bytes goes through OpenSSL;
  // makes and keys the context first when the engine is still Pending.
  // Inline: a short message costs one comparison on its way to libsodium.
  bool use_openssl(size_t ad_len, size_t len) noexcept {
    if (len < openssl_from_ || len > kEvpMaxLen || ad_len > kEvpMaxLen) return false;
    return engine_ == Engine::OpenSsl || (engine_ == Engine::Pending && make_context());
  }
  // Pending -> OpenSsl, or Sodium when OpenSSL cannot provide a context.
  bool make_context() noexcept;

  ChaCha20Poly1305 sodium_;  // holds the key; seals and opens what OpenSSL does not
  evp_cipher_ctx_st* ctx_ = nullptr;
  size_t openssl_from_ = kOpenSslFrom;
  Engine engine_ = Engine::Pending;
};

}  // namespace zor::crypto
