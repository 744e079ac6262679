#include "crypto/aead_context.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "platform/fatal.h"

namespace zor::crypto {

namespace {

thread_local bool t_refuse_contexts = false;

// The default provider's ChaCha20-Poly1305, fetched once for the process
// and kept: a context made from a fetched cipher skips the implicit fetch
// (a locked lookup) that EVP_chacha20_poly1305() costs at every init. Null
// when the provider does not offer it.
const EVP_CIPHER* fetched_cipher() noexcept {
  static EVP_CIPHER* const cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (!c) ERR_clear_error();
    return c;
  }();
  return cipher;
}

}  // namespace

ChaCha20Poly1305Context::~ChaCha20Poly1305Context() { EVP_CIPHER_CTX_free(ctx_); }

void ChaCha20Poly1305Context::refuse_contexts_on_this_thread(bool refuse) noexcept { t_refuse_contexts = refuse; }

void ChaCha20Poly1305Context::rekey(const Key32& key) noexcept {
  // The same key again (a receive state starting over) keeps a keyed
  // context as it is.
  if (engine_ == Engine::OpenSsl && key == sodium_.key_) return;
  sodium_.key_ = key;
  engine_ = Engine::Pending;
}

bool ChaCha20Poly1305Context::make_context() noexcept {
  const EVP_CIPHER* cipher = fetched_cipher();
  bool ok = cipher != nullptr && !t_refuse_contexts;
  if (ok && !ctx_) {
    ctx_ = EVP_CIPHER_CTX_new();
    ok = ctx_ != nullptr && EVP_CipherInit_ex(ctx_, cipher, nullptr, sodium_.key_.data(), nullptr, 1) == 1;
  } else if (ok) {
    // A context that served an earlier key: only the key changes.
    ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, sodium_.key_.data(), nullptr, 1) == 1;
  }
  if (!ok) {
    EVP_CIPHER_CTX_free(ctx_);  // null-safe; clears whatever it held
    ctx_ = nullptr;
    ERR_clear_error();
    engine_ = Engine::Sodium;
    return false;
  }
  engine_ = Engine::OpenSsl;
  return true;
}

AeadTag ChaCha20Poly1305Context::seal_in_place(const ChaChaNonce& nonce, std::span<const uint8_t> ad,
                                               std::span<uint8_t> data) noexcept {
  if (!use_openssl(ad.size(), data.size())) return sodium_.seal_in_place(nonce, ad, data);
  AeadTag tag;
  int len = 0;
  uint8_t tail[1];  // the final step writes nothing for a stream cipher
  // Empty updates are skipped: an empty span may carry a null pointer.
  const bool ok =
      EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), 1) == 1 &&
      (ad.empty() || EVP_EncryptUpdate(ctx_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
      (data.empty() ||
       EVP_EncryptUpdate(ctx_, data.data(), &len, data.data(), static_cast<int>(data.size())) == 1) &&
      EVP_EncryptFinal_ex(ctx_, tail, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagLen), tag.data()) == 1;
  // A keyed context cannot fail here short of a broken library; carrying on
  // would send bytes of unknown state.
  if (!ok) platform::fatal("crypto", "ChaCha20-Poly1305 encryption failed");
  return tag;
}

bool ChaCha20Poly1305Context::open_in_place(const ChaChaNonce& nonce, std::span<const uint8_t> ad,
                                            std::span<uint8_t> data,
                                            std::span<const uint8_t, kAeadTagLen> tag) noexcept {
  if (!use_openssl(ad.size(), data.size())) return sodium_.open_in_place(nonce, ad, data, tag);
  int len = 0;
  uint8_t tail[1];
  // OpenSSL only copies the tag (the control call takes a non-const
  // pointer) and compares it in constant time in the final step.
  const bool ok =
      EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), 0) == 1 &&
      (ad.empty() || EVP_DecryptUpdate(ctx_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
      (data.empty() ||
       EVP_DecryptUpdate(ctx_, data.data(), &len, data.data(), static_cast<int>(data.size())) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagLen),
                          const_cast<uint8_t*>(tag.data())) == 1 &&
      EVP_DecryptFinal_ex(ctx_, tail, &len) == 1;
  if (ok) return true;
  // The bytes were decrypted before the tag was checked: none may stay.
  wipe(data.data(), data.size());
  // A refused message leaves nothing in this thread's OpenSSL error queue.
  ERR_clear_error();
  return false;
}

}  // namespace zor::crypto
