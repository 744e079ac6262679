#include "crypto/blake3.h"

#include <blake3.h>

#include <string>

namespace zor::crypto {

struct Blake3Hasher::State {
  blake3_hasher h;
};

Blake3Digest blake3_hash(std::span<const uint8_t> data) noexcept {
  Blake3Hasher h;
  h.update(data);
  return h.finalize();
}

Blake3Digest blake3_keyed(const Key32& key, std::span<const uint8_t> data) noexcept {
  Blake3Hasher h(key);
  h.update(data);
  return h.finalize();
}

Key32 blake3_derive_key(std::string_view context, std::span<const uint8_t> material) noexcept {
  blake3_hasher h;
  blake3_hasher_init_derive_key_raw(&h, context.data(), context.size());
  blake3_hasher_update(&h, material.data(), material.size());
  Key32 out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  wipe(&h, sizeof h);
  return out;
}

Blake3Hasher::Blake3Hasher() noexcept : st_(std::make_unique<State>()) { blake3_hasher_init(&st_->h); }
Blake3Hasher::Blake3Hasher(const Key32& key) noexcept : st_(std::make_unique<State>()) {
  blake3_hasher_init_keyed(&st_->h, key.data());
}
Blake3Hasher::~Blake3Hasher() {
  if (st_) wipe(&st_->h, sizeof st_->h);
}
Blake3Hasher::Blake3Hasher(Blake3Hasher&&) noexcept = default;
Blake3Hasher& Blake3Hasher::operator=(Blake3Hasher&&) noexcept = default;

void Blake3Hasher::update(std::span<const uint8_t> data) noexcept {
  blake3_hasher_update(&st_->h, data.data(), data.size());
}

Blake3Digest Blake3Hasher::finalize() const noexcept {
  Blake3Digest out{};
  blake3_hasher_finalize(&st_->h, out.data(), out.size());
  return out;
}

}  // namespace zor::crypto
