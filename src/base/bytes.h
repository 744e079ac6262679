// Bytes: an immutable, reference-counted byte buffer with zero-copy slices.
// BytesMut: a growable buffer that freezes into Bytes without copying.
// Payloads travel through the core as Bytes; copying a Bytes takes a
// reference, never the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zor {

class Bytes {
 public:
  Bytes() = default;  // empty, no allocation

  // Takes ownership of the storage without copying.
  static Bytes from_vector(std::vector<uint8_t>&& v);
  static Bytes from_string(std::string&& s);
  // Copies.
  static Bytes copy_from(std::span<const uint8_t> data);
  static Bytes copy_from(std::string_view s) {
    return copy_from(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  // Shares `owner`, which keeps [data, data + size) alive and unchanged for
  // as long as any holder exists.
  static Bytes from_owner(std::shared_ptr<const void> owner, const uint8_t* data, size_t size);

  const uint8_t* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  uint8_t operator[](size_t i) const noexcept { return data_[i]; }
  std::span<const uint8_t> span() const noexcept { return {data_, size_}; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }
  std::string to_string() const { return std::string(view()); }
  const uint8_t* begin() const noexcept { return data_; }
  const uint8_t* end() const noexcept { return data_ + size_; }

  // Zero-copy sub-range [off, off + len); clamps to the buffer.
  Bytes slice(size_t off, size_t len) const;
  Bytes slice(size_t off) const { return slice(off, size_ > off ? size_ - off : 0); }

  // Number of holders of the underlying storage (0 for an empty buffer).
  long use_count() const noexcept { return owner_.use_count(); }

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

class BytesMut {
 public:
  BytesMut() = default;
  explicit BytesMut(size_t capacity) { buf_.reserve(capacity); }

  void reserve(size_t n) { buf_.reserve(n); }
  void clear() noexcept { buf_.clear(); }
  size_t size() const noexcept { return buf_.size(); }
  size_t capacity() const noexcept { return buf_.capacity(); }
  bool empty() const noexcept { return buf_.empty(); }
  uint8_t* data() noexcept { return buf_.data(); }
  const uint8_t* data() const noexcept { return buf_.data(); }
  void resize(size_t n) { buf_.resize(n); }
  void push(uint8_t b) { buf_.push_back(b); }
  void append(std::span<const uint8_t> d) { buf_.insert(buf_.end(), d.begin(), d.end()); }
  void append(std::string_view s) { buf_.insert(buf_.end(), s.begin(), s.end()); }
  std::span<uint8_t> span() noexcept { return {buf_.data(), buf_.size()}; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(buf_.data()), buf_.size()}; }

  // The underlying storage, for encoders that append in place.
  std::vector<uint8_t>& storage() noexcept { return buf_; }

  // Moves the contents into an immutable Bytes and leaves this buffer empty.
  Bytes freeze() { return Bytes::from_vector(std::move(buf_)); }

 private:
  std::vector<uint8_t> buf_;
};

}  // namespace zor
