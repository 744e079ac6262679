#include "crypto/blake2s.h"

#include <blake2.h>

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

Key32 hmac_blake2s(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts) noexcept {
  Secret<kBlake2sBlockLen> block;  // K' = key zero-padded to one block
  if (key.size() > kBlake2sBlockLen) {
    const Digest32 hk = blake2s_256(key);
    std::copy(hk.begin(), hk.end(), block.data());
  } else {
    std::copy(key.begin(), key.end(), block.data());
  }

  Secret<kBlake2sBlockLen> pad;
  for (size_t i = 0; i < kBlake2sBlockLen; ++i) pad.data()[i] = block.data()[i] ^ 0x36;
  blake2s_state st;
  check(blake2s_init(&st, kBlake2sOutLen), "BLAKE2s init failed");
  check(blake2s_update(&st, pad.data(), pad.size()), "BLAKE2s update failed");
  for (auto p : parts) check(blake2s_update(&st, p.data(), p.size()), "BLAKE2s update failed");
  Key32 inner;
  check(blake2s_final(&st, inner.data(), inner.size()), "BLAKE2s final failed");

  for (size_t i = 0; i < kBlake2sBlockLen; ++i) pad.data()[i] = block.data()[i] ^ 0x5c;
  check(blake2s_init(&st, kBlake2sOutLen), "BLAKE2s init failed");
  check(blake2s_update(&st, pad.data(), pad.size()), "BLAKE2s update failed");
  check(blake2s_update(&st, inner.data(), inner.size()), "BLAKE2s update failed");
  Key32 out;
  check(blake2s_final(&st, out.data(), out.size()), "BLAKE2s final failed");
  wipe(&st, sizeof st);
  return out;
}

void noise_hkdf(const Key32& chaining_key, std::span<const uint8_t> ikm, Key32& out1, Key32& out2,
                Key32* out3) noexcept {
  static constexpr uint8_t k1[1] = {0x01}, k2[1] = {0x02}, k3[1] = {0x03};
  const Key32 temp = hmac_blake2s(chaining_key.span(), {ikm});
  out1 = hmac_blake2s(temp.span(), {k1});
  out2 = hmac_blake2s(temp.span(), {out1.span(), k2});
  if (out3) *out3 = hmac_blake2s(temp.span(), {out2.span(), k3});
}

}  // namespace zor::crypto
