#include "bus/redis_dedup.h"

#include <sodium.h>

#include <algorithm>

namespace zor::bus {

namespace {
// Room reserved up front. Windows larger than this grow their set as they
// fill, so a host asking for the largest window does not pay for it before
// it holds any ids.
constexpr uint64_t kReserveLimit = 65'536;
}  // namespace

size_t RedisStreamDedup::KeyedHash::operator()(std::string_view s) const noexcept {
  uint64_t h = 0;
  crypto_shorthash(reinterpret_cast<unsigned char*>(&h), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                   key.data());
  return static_cast<size_t>(h);
}

RedisStreamDedup::KeyedHash RedisStreamDedup::KeyedHash::random() noexcept {
  static_assert(crypto_shorthash_KEYBYTES == 16);
  KeyedHash hash;
  // sodium_init only fails when the system has no random source; the key
  // then stays zero, which keeps lookups correct and loses only the
  // protection against crafted ids.
  if (sodium_init() >= 0) randombytes_buf(hash.key.data(), hash.key.size());
  return hash;
}

RedisStreamDedup::RedisStreamDedup(uint64_t capacity)
    : capacity_(std::clamp<uint64_t>(capacity, 1, kMaxCapacity)),
      seen_(std::min(capacity_, kReserveLimit), KeyedHash::random(), TextEq{}) {}

bool RedisStreamDedup::is_duplicate(std::string_view id) {
  if (!seen_.empty() && seen_.find(id) != seen_.end()) return true;
  if (seen_.size() >= capacity_) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  auto text = std::make_shared<const std::string>(id);
  order_.push_back(text);
  try {
    seen_.insert(std::move(text));
  } catch (...) {
    order_.pop_back();
    throw;
  }
  return false;
}

void RedisStreamDedup::clear() noexcept {
  seen_.clear();
  order_.clear();
}

void RedisStreamDedup::release() noexcept {
  clear();
  std::deque<Text>().swap(order_);
  seen_.rehash(0);
}

}  // namespace zor::bus
