#include "base/bytes.h"

#include <algorithm>

namespace zor {

Bytes Bytes::from_vector(std::vector<uint8_t>&& v) {
  Bytes b;
  if (v.empty()) return b;
  auto holder = std::make_shared<std::vector<uint8_t>>(std::move(v));
  b.data_ = holder->data();
  b.size_ = holder->size();
  if (holder->capacity() / 2 <= holder->size()) b.size_ |= kWholeBit;
  b.owner_ = std::move(holder);
  return b;
}

Bytes Bytes::from_string(std::string&& s) {
  Bytes b;
  if (s.empty()) return b;
  auto holder = std::make_shared<std::string>(std::move(s));
  b.data_ = reinterpret_cast<const uint8_t*>(holder->data());
  b.size_ = holder->size();
  if (holder->capacity() / 2 <= holder->size()) b.size_ |= kWholeBit;
  b.owner_ = std::move(holder);
  return b;
}

Bytes Bytes::copy_from(std::span<const uint8_t> data) {
  return from_vector(std::vector<uint8_t>(data.begin(), data.end()));
}

Bytes Bytes::from_owner(std::shared_ptr<const void> owner, const uint8_t* data, size_t size) {
  Bytes b;
  if (size == 0) return b;
  b.owner_ = std::move(owner);
  b.data_ = data;
  b.size_ = size;
  return b;
}

void BytesMut::unlend(size_t room) {
  std::vector<uint8_t> v;
  v.reserve(room);
  v.assign(lent_.get(), lent_.get() + lent_size_);
  buf_ = std::move(v);
  lent_.reset();
  lent_size_ = 0;
  lent_capacity_ = 0;
}

Bytes Bytes::slice(size_t off, size_t len) const {
  Bytes b;
  const size_t n = size();
  if (off >= n) return b;
  len = std::min(len, n - off);
  if (len == 0) return b;
  b.owner_ = owner_;
  b.data_ = data_ + off;
  b.size_ = len == n ? size_ : len;  // the whole of it keeps its retention
  return b;
}

}  // namespace zor
