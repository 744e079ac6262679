// Bytes: an immutable, reference-counted byte buffer with zero-copy slices.
// BytesMut: a growable buffer that freezes into Bytes without copying.
// Payloads travel through the core as Bytes; copying a Bytes takes a
// reference, never the data.
//
// A BytesMut is either growable (its own vector) or lent: a fixed block
// handed out by a BufferPool (base/buffer_pool.h). A lent buffer is written
// in place up to its capacity and freezes into a Bytes that shares the
// block; the block goes back to its pool once the last holder (the buffer,
// or the Bytes and slices frozen from it) lets go. Growing a lent buffer
// past its capacity, or asking for its vector, moves the contents into a
// vector of its own first (one copy) and lets the block go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zor {

// The bytes of a text, viewed in place.
inline std::span<const uint8_t> bytes_of(std::string_view s) noexcept {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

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
  size_t size() const noexcept { return size_ & kSizeMask; }
  bool empty() const noexcept { return size() == 0; }
  uint8_t operator[](size_t i) const noexcept { return data_[i]; }
  std::span<const uint8_t> span() const noexcept { return {data_, size()}; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), size()}; }
  std::string to_string() const { return std::string(view()); }
  const uint8_t* begin() const noexcept { return data_; }
  const uint8_t* end() const noexcept { return data_ + size(); }

  // Zero-copy sub-range [off, off + len); clamps to the buffer.
  Bytes slice(size_t off, size_t len) const;
  Bytes slice(size_t off) const { return slice(off, size() > off ? size() - off : 0); }

  // Number of holders of the underlying storage (0 for an empty buffer).
  long use_count() const noexcept { return owner_.use_count(); }

  // True when holding this value keeps alive at most twice its size: it
  // spans the whole storage it was made from (a vector or string whose
  // spare capacity is no larger than its contents). False for slices of a
  // larger buffer, pooled blocks and storage of unknown extent, which a
  // long-lived holder should copy rather than pin.
  bool retains_only_itself() const noexcept { return (size_ & kWholeBit) != 0; }

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept {
    return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data_, b.data_, a.size()) == 0);
  }

 private:
  // The top bit of `size_` records retains_only_itself(); no buffer is that large.
  static constexpr size_t kWholeBit = size_t{1} << (sizeof(size_t) * 8 - 1);
  static constexpr size_t kSizeMask = ~kWholeBit;

  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

class BytesMut {
 public:
  BytesMut() = default;
  explicit BytesMut(size_t capacity) { buf_.reserve(capacity); }
  // A lent buffer over `block` (`capacity` bytes), empty. `block` stays
  // shared until the buffer and everything frozen from it are gone.
  static BytesMut lend(std::shared_ptr<uint8_t> block, size_t capacity) {
    BytesMut b;
    b.lent_ = std::move(block);
    b.lent_capacity_ = capacity;
    return b;
  }

  BytesMut(BytesMut&& o) noexcept { *this = std::move(o); }
  BytesMut& operator=(BytesMut&& o) noexcept {
    buf_ = std::move(o.buf_);
    lent_ = std::move(o.lent_);
    lent_size_ = std::exchange(o.lent_size_, 0);
    lent_capacity_ = std::exchange(o.lent_capacity_, 0);
    o.buf_.clear();
    return *this;
  }
  BytesMut(const BytesMut&) = delete;
  BytesMut& operator=(const BytesMut&) = delete;

  // True while the storage is a pool's block.
  bool is_lent() const noexcept { return lent_ != nullptr; }

  void reserve(size_t n) {
    if (lent_ && n > lent_capacity_) unlend(n);
    if (!lent_) buf_.reserve(n);
  }
  void clear() noexcept {
    buf_.clear();
    lent_size_ = 0;
  }
  size_t size() const noexcept { return lent_ ? lent_size_ : buf_.size(); }
  size_t capacity() const noexcept { return lent_ ? lent_capacity_ : buf_.capacity(); }
  bool empty() const noexcept { return size() == 0; }
  uint8_t* data() noexcept { return lent_ ? lent_.get() : buf_.data(); }
  const uint8_t* data() const noexcept { return lent_ ? lent_.get() : buf_.data(); }
  // New bytes (growth) are zero, as for a vector.
  void resize(size_t n) {
    if (lent_ && n > lent_capacity_) unlend(n);
    if (!lent_) {
      buf_.resize(n);
      return;
    }
    if (n > lent_size_) std::memset(lent_.get() + lent_size_, 0, n - lent_size_);
    lent_size_ = n;
  }
  // For a lent buffer filled in place through data() (up to capacity()):
  // the first `n` bytes are now its contents, as written. A growable buffer
  // is resized instead (new bytes zero), since its spare capacity is not
  // writable storage.
  void set_filled(size_t n) {
    if (!lent_) {
      buf_.resize(n);
      return;
    }
    lent_size_ = n < lent_capacity_ ? n : lent_capacity_;
  }
  void push(uint8_t b) { append(std::span<const uint8_t>(&b, 1)); }
  void append(std::span<const uint8_t> d) {
    if (lent_ && d.size() > lent_capacity_ - lent_size_) unlend(lent_size_ + d.size());
    if (!lent_) {
      buf_.insert(buf_.end(), d.begin(), d.end());
      return;
    }
    if (!d.empty()) std::memcpy(lent_.get() + lent_size_, d.data(), d.size());
    lent_size_ += d.size();
  }
  void append(std::string_view s) {
    append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  std::span<uint8_t> span() noexcept { return {data(), size()}; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data()), size()}; }

  // Drops the first `n` bytes (all of them when `n` >= size()): the rest
  // moves to the front of the same storage, so a datagram opened in place
  // after an outer frame is cut off needs no allocation.
  void drop_front(size_t n) noexcept {
    const size_t s = size();
    if (n > s) n = s;
    if (n == 0) return;
    if (s > n) std::memmove(data(), data() + n, s - n);
    if (lent_) {
      lent_size_ = s - n;
    } else {
      buf_.resize(s - n);
    }
  }

  // The underlying vector, for encoders that append in place (a lent
  // buffer moves into a vector of its own first).
  std::vector<uint8_t>& storage() {
    if (lent_) unlend(lent_capacity_);
    return buf_;
  }

  // Moves the contents into an immutable Bytes and leaves this buffer empty
  // (and no longer lent). No copy either way.
  Bytes freeze() {
    if (!lent_) return Bytes::from_vector(std::move(buf_));
    const uint8_t* p = lent_.get();
    const size_t n = std::exchange(lent_size_, 0);
    lent_capacity_ = 0;
    if (n == 0) {
      lent_.reset();
      return Bytes();
    }
    return Bytes::from_owner(std::move(lent_), p, n);
  }

 private:
  // Copies the lent contents into a vector with room for `room` bytes and
  // lets the block go.
  void unlend(size_t room);

  std::vector<uint8_t> buf_;
  std::shared_ptr<uint8_t> lent_;
  size_t lent_size_ = 0;
  size_t lent_capacity_ = 0;
};

}  // namespace zor
