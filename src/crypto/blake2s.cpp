#include "crypto/blake2s.h"

#include <blake2.h>

#include <algorithm>

#include "platform/fatal.h"

namespace zor::crypto {

namespace {

void check(int rc, const char* what) noexcept {
  if (rc != 0) platform::fatal("crypto", what);
}

}  // namespace

Digest32 blake2s_256(std::span<const uint8_t> data) noexcept { return blake2s_256({data}); }

Digest32 blake2s_256(std::initializer_list<std::span<const uint8_t>> parts) noexcept {
  blake2s_state st;
  check(blake2s_init(&st, kBlake2sOutLen), "BLAKE2s init failed");
  for (auto p : parts) check(blake2s_update(&st, p.data(), p.size()), "BLAKE2s update failed");
  Digest32 out{};
  check(blake2s_final(&st, out.data(), out.size()), "BLAKE2s final failed");
  wipe(&st, sizeof st);
  return out;
}

Key32 blake2s_256_keyed(std::span<const uint8_t> key, std::span<const uint8_t> data) noexcept {
  if (key.empty() || key.size() > kBlake2sMaxKeyLen) platform::fatal("crypto", "BLAKE2s key must be 1 to 32 bytes");
  Key32 out;
  // libb2 argument order: out, in, key, outlen, inlen, keylen.
  check(blake2s(out.data(), data.data(), key.data(), out.size(), data.size(), key.size()), "keyed BLAKE2s failed");
  return out;
}

Key32 blake2s_256_keyed(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts) noexcept {
  if (key.empty() || key.size() > kBlake2sMaxKeyLen) platform::fatal("crypto", "BLAKE2s key must be 1 to 32 bytes");
  blake2s_state st;
  check(blake2s_init_key(&st, kBlake2sOutLen, key.data(), key.size()), "BLAKE2s init failed");
  for (auto p : parts) check(blake2s_update(&st, p.data(), p.size()), "BLAKE2s update failed");
  Key32 out;
  check(blake2s_final(&st, out.data(), out.size()), "BLAKE2s final failed");
  wipe(&st, sizeof st);
  return out;
}

namespace {

// HMAC's two hash states after absorbing the key block XOR ipad and XOR
// opad. Several HMACs under one key (HKDF's outputs) start from copies, so
// the key blocks are compressed once, not once per HMAC. Wiped on scope exit.
struct HmacKey {
  blake2s_state inner;
  blake2s_state outer;

  explicit HmacKey(std::span<const uint8_t> key) noexcept {
    Secret<kBlake2sBlockLen> block;  // K' = key zero-padded to one block
    if (key.size() > kBlake2sBlockLen) {
      const Digest32 hk = blake2s_256(key);
      std::copy(hk.begin(), hk.end(), block.data());
    } else {
      std::copy(key.begin(), key.end(), block.data());
    }
    Secret<kBlake2sBlockLen> pad;
    for (size_t i = 0; i < kBlake2sBlockLen; ++i) pad.data()[i] = block.data()[i] ^ 0x36;
    check(blake2s_init(&inner, kBlake2sOutLen), "BLAKE2s init failed");
    check(blake2s_update(&inner, pad.data(), pad.size()), "BLAKE2s update failed");
    for (size_t i = 0; i < kBlake2sBlockLen; ++i) pad.data()[i] = block.data()[i] ^ 0x5c;
    check(blake2s_init(&outer, kBlake2sOutLen), "BLAKE2s init failed");
    check(blake2s_update(&outer, pad.data(), pad.size()), "BLAKE2s update failed");
  }
  ~HmacKey() {
    wipe(&inner, sizeof inner);
    wipe(&outer, sizeof outer);
  }
  HmacKey(const HmacKey&) = delete;
  HmacKey& operator=(const HmacKey&) = delete;

  Key32 mac(std::initializer_list<std::span<const uint8_t>> parts) const noexcept {
    blake2s_state st = inner;
    for (auto p : parts) check(blake2s_update(&st, p.data(), p.size()), "BLAKE2s update failed");
    Key32 inner_hash;
    check(blake2s_final(&st, inner_hash.data(), inner_hash.size()), "BLAKE2s final failed");
    st = outer;
    check(blake2s_update(&st, inner_hash.data(), inner_hash.size()), "BLAKE2s update failed");
    Key32 out;
    check(blake2s_final(&st, out.data(), out.size()), "BLAKE2s final failed");
    wipe(&st, sizeof st);
    return out;
  }
};

}  // namespace

Key32 hmac_blake2s(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts) noexcept {
  return HmacKey(key).mac(parts);
}

void noise_hkdf(const Key32& chaining_key, std::span<const uint8_t> ikm, Key32& out1, Key32& out2,
                Key32* out3) noexcept {
  static constexpr uint8_t k1[1] = {0x01}, k2[1] = {0x02}, k3[1] = {0x03};
  const HmacKey temp(hmac_blake2s(chaining_key.span(), {ikm}).span());
  out1 = temp.mac({k1});
  out2 = temp.mac({out1.span(), k2});
  if (out3) *out3 = temp.mac({out2.span(), k3});
}

}  // namespace zor::crypto
