// The compact record codec: the one binary encoding of records that nodes
// exchange, sign and store.
//
//   u8, i8            one raw byte
//   bool              one byte, 0 or 1 (any other byte is an error)
//   u16, u32, u64     unsigned LEB128: 7 bits a byte, least significant group
//                     first, bit 7 set on every byte but the last. At most 3,
//                     5 and 10 bytes; the last allowed byte may only carry the
//                     bits the width has left (u16 <= 3, u32 <= 15, u64 <= 1).
//   i16, i32, i64     zigzag, then as the unsigned type of the same width
//   f32, f64          IEEE 754, little-endian
//   option            a byte 0 (absent) or 1 followed by the value
//   enum              the variant index as a u32 varint, then its fields
//   length, count     a u64 varint
//   string, bytes     length, then the bytes (strings must be UTF-8)
//   list              count, then the elements
//   fixed array       raw: just the N bytes; prefixed: length N, then N bytes
//   duration          seconds as u64, then nanoseconds as u32
//
// The writer always emits the shortest varint. The reader accepts longer
// forms within the width limit (so signatures must be checked over a
// re-encoding, never over the bytes received), never reserves more than
// kMaxPrealloc bytes from a count read off the wire, and reports every fault
// as a CompactError value. After an error the reader's position is
// unspecified: discard the record.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/bytes.h"
#include "base/duration.h"
#include "base/endian.h"
#include "base/error.h"

namespace zor {

struct CompactError {
  enum class Kind {
    UnexpectedEnd,     // "unexpected end of input"
    VarintOverflow,    // "varint overflow": too long, or too large for its width
    InvalidBool,       // "invalid bool byte {value}"
    InvalidOptionTag,  // "invalid option tag {value}"
    InvalidUtf8,       // "invalid utf-8"
    TrailingBytes,     // "trailing bytes"
    UnknownVariant,    // "unknown variant {value}"
    LengthMismatch,    // "invalid length {value}, expected {expected}"
    DurationOverflow,  // "duration overflow"
  };
  Kind kind = Kind::UnexpectedEnd;
  uint64_t value = 0;
  uint64_t expected = 0;

  static constexpr CompactError of(Kind k, uint64_t value = 0, uint64_t expected = 0) {
    return CompactError{k, value, expected};
  }
  // For decoders of enumerations: the variant index read has no variant.
  static constexpr CompactError unknown_variant(uint64_t tag) { return of(Kind::UnknownVariant, tag); }

  std::string display() const;

  friend bool operator==(const CompactError&, const CompactError&) = default;
};

// Largest number of bytes a decoder reserves up front for a list whose count
// it read off the wire; longer lists grow as their elements arrive.
inline constexpr size_t kMaxPrealloc = size_t{1} << 20;

// Number of elements of T to reserve for a count read off the wire.
template <class T>
constexpr size_t prealloc_count(uint64_t count) {
  constexpr size_t cap = kMaxPrealloc / (sizeof(T) == 0 ? 1 : sizeof(T));
  return count < cap ? static_cast<size_t>(count) : cap;
}

// Bytes the shortest LEB128 form of v takes (1..10).
constexpr size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

constexpr uint64_t zigzag_encode(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
constexpr int64_t zigzag_decode(uint64_t v) {
  return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

// Appends to a byte vector owned by the caller (a BytesMut's storage or a
// plain vector). Writing cannot fail.
class CompactWriter {
 public:
  explicit CompactWriter(std::vector<uint8_t>& out) : out_(&out) {}
  explicit CompactWriter(BytesMut& out) : out_(&out.storage()) {}

  size_t size() const { return out_->size(); }

  void write_u8(uint8_t v) { out_->push_back(v); }
  void write_i8(int8_t v) { out_->push_back(static_cast<uint8_t>(v)); }
  void write_bool(bool v) { out_->push_back(v ? 1 : 0); }
  void write_varint(uint64_t v) {
    while (v >= 0x80) {
      out_->push_back(static_cast<uint8_t>(v) | 0x80);
      v >>= 7;
    }
    out_->push_back(static_cast<uint8_t>(v));
  }
  void write_u16(uint16_t v) { write_varint(v); }
  void write_u32(uint32_t v) { write_varint(v); }
  void write_u64(uint64_t v) { write_varint(v); }
  void write_i16(int16_t v) { write_varint(zigzag_encode(v)); }
  void write_i32(int32_t v) { write_varint(zigzag_encode(v)); }
  void write_i64(int64_t v) { write_varint(zigzag_encode(v)); }
  void write_f32(float v) {
    write_le(std::bit_cast<uint32_t>(v));
  }
  void write_f64(double v) {
    write_le(std::bit_cast<uint64_t>(v));
  }
  void write_tag(uint32_t variant) { write_varint(variant); }
  void write_len(uint64_t n) { write_varint(n); }
  void write_option_tag(bool present) { out_->push_back(present ? 1 : 0); }
  // Writes the option tag, then f(*this, value) when present.
  template <class T, class F>
  void write_option(const std::optional<T>& v, F&& f) {
    write_option_tag(v.has_value());
    if (v) f(*this, *v);
  }
  // Length-prefixed byte string; also the prefixed form of a fixed array.
  void write_bytes(std::span<const uint8_t> b) {
    write_len(b.size());
    write_raw(b);
  }
  void write_str(std::string_view s) {
    write_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  // Bytes with no prefix: the raw form of a fixed array.
  void write_raw(std::span<const uint8_t> b) { out_->insert(out_->end(), b.begin(), b.end()); }
  // Count, then f(*this, element) for each element.
  template <class Range, class F>
  void write_list(const Range& items, F&& f) {
    write_len(static_cast<uint64_t>(std::size(items)));
    for (const auto& item : items) f(*this, item);
  }
  void write_duration(Duration d) {
    write_u64(d.secs);
    write_u32(d.nanos);
  }

 private:
  template <class T>
  void write_le(T bits) {
    uint8_t b[sizeof(T)];
    store_le(b, bits);
    out_->insert(out_->end(), b, b + sizeof(T));
  }

  std::vector<uint8_t>* out_;
};

class CompactReader {
 public:
  template <class T>
  using R = Result<T, CompactError>;

  explicit CompactReader(std::span<const uint8_t> in) : data_(in.data()), size_(in.size()) {}
  // Keeps a reference to `in`, so read_bytes_shared() slices without copying.
  explicit CompactReader(const Bytes& in) : owner_(in), data_(in.data()), size_(in.size()) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }
  bool at_end() const { return pos_ == size_; }
  // TrailingBytes unless every byte has been consumed.
  R<void> finish() const {
    if (pos_ != size_) return Err(CompactError::of(CompactError::Kind::TrailingBytes));
    return {};
  }

  R<uint8_t> read_u8() {
    if (pos_ == size_) return Err(end());
    return data_[pos_++];
  }
  R<int8_t> read_i8() {
    auto b = ZOR_TRY(read_u8());
    return static_cast<int8_t>(b);
  }
  R<bool> read_bool() {
    auto b = ZOR_TRY(read_u8());
    if (b > 1) return Err(CompactError::of(CompactError::Kind::InvalidBool, b));
    return b == 1;
  }
  R<uint16_t> read_u16() { return narrow<uint16_t>(read_varint<16>()); }
  R<uint32_t> read_u32() { return narrow<uint32_t>(read_varint<32>()); }
  R<uint64_t> read_u64() { return read_varint<64>(); }
  R<int16_t> read_i16() { return signed_from<int16_t>(read_varint<16>()); }
  R<int32_t> read_i32() { return signed_from<int32_t>(read_varint<32>()); }
  R<int64_t> read_i64() { return signed_from<int64_t>(read_varint<64>()); }
  R<float> read_f32() {
    return std::bit_cast<float>(ZOR_TRY(read_le<uint32_t>()));
  }
  R<double> read_f64() {
    return std::bit_cast<double>(ZOR_TRY(read_le<uint64_t>()));
  }
  // An enumeration's variant index.
  R<uint32_t> read_tag() { return read_u32(); }
  // A length or element count; not checked against the remaining input.
  R<uint64_t> read_len() { return read_u64(); }
  // True when the value follows.
  R<bool> read_option_tag() {
    auto b = ZOR_TRY(read_u8());
    if (b > 1) return Err(CompactError::of(CompactError::Kind::InvalidOptionTag, b));
    return b == 1;
  }
  // Reads the option tag, then f(*this) -> Result<T, E> when present.
  template <class F>
  auto read_option(F&& f) {
    using Inner = std::invoke_result_t<F&, CompactReader&>;
    using T = typename Inner::value_type;
    using E = typename Inner::error_type;
    using Out = Result<std::optional<T>, E>;
    auto present = read_option_tag();
    if (!present) return Out(Err(E(present.error())));
    if (!*present) return Out(std::optional<T>{});
    auto v = f(*this);
    if (!v) return Out(Err(std::move(v).error()));
    return Out(std::optional<T>(std::move(*v)));
  }
  // n bytes with no prefix; the view points into the input.
  R<std::span<const uint8_t>> read_raw(size_t n) {
    if (n > remaining()) return Err(end());
    std::span<const uint8_t> out(data_ + pos_, n);
    pos_ += n;
    return out;
  }
  // A length-prefixed byte string; the view points into the input.
  R<std::span<const uint8_t>> read_bytes() {
    auto n = ZOR_TRY(read_len());
    if (n > remaining()) return Err(end());
    return read_raw(static_cast<size_t>(n));
  }
  // As read_bytes, as a Bytes: a zero-copy slice when the reader was made
  // from a Bytes, a copy otherwise.
  R<Bytes> read_bytes_shared();
  // A length-prefixed UTF-8 string; the view points into the input.
  R<std::string_view> read_str();
  R<std::string> read_string() {
    auto s = ZOR_TRY(read_str());
    return std::string(s);
  }
  template <size_t N>
  R<std::array<uint8_t, N>> read_array() {
    auto b = ZOR_TRY(read_raw(N));
    std::array<uint8_t, N> out;
    std::memcpy(out.data(), b.data(), N);
    return out;
  }
  // A fixed array in prefixed form: the length must be N.
  template <size_t N>
  R<std::array<uint8_t, N>> read_array_prefixed() {
    auto n = ZOR_TRY(read_len());
    if (n != N) return Err(CompactError::of(CompactError::Kind::LengthMismatch, n, N));
    return read_array<N>();
  }
  // Reads a count, then calls f(*this) -> Result<void, E> that many times.
  // Every element encodes to at least one byte, so a count above the
  // remaining input is refused before the loop starts.
  template <class F>
  auto read_each(F&& f) -> std::invoke_result_t<F&, CompactReader&> {
    using E = typename std::invoke_result_t<F&, CompactReader&>::error_type;
    auto count = read_len();
    if (!count) return Err(E(count.error()));
    if (*count > remaining()) return Err(E(end()));
    for (uint64_t i = 0; i < *count; ++i) {
      auto r = f(*this);
      if (!r) return r;
    }
    return {};
  }
  // Reads a count, then that many elements with f(*this) -> Result<T, E>.
  template <class F>
  auto read_list(F&& f) {
    using Inner = std::invoke_result_t<F&, CompactReader&>;
    using T = typename Inner::value_type;
    using E = typename Inner::error_type;
    using Out = Result<std::vector<T>, E>;
    auto count = read_len();
    if (!count) return Out(Err(E(count.error())));
    if (*count > remaining()) return Out(Err(E(end())));
    std::vector<T> out;
    out.reserve(prealloc_count<T>(*count));
    for (uint64_t i = 0; i < *count; ++i) {
      auto v = f(*this);
      if (!v) return Out(Err(std::move(v).error()));
      out.push_back(std::move(*v));
    }
    return Out(std::move(out));
  }
  // Seconds, then nanoseconds; nanoseconds of one second or more carry into
  // the seconds, and a carry past the largest duration is DurationOverflow.
  R<Duration> read_duration();

 private:
  static constexpr CompactError end() { return CompactError::of(CompactError::Kind::UnexpectedEnd); }

  template <unsigned Bits>
  R<uint64_t> read_varint() {
    constexpr unsigned kMaxBytes = (Bits + 6) / 7;
    constexpr unsigned kLastMax = (1u << (Bits - 7 * (kMaxBytes - 1))) - 1;
    uint64_t out = 0;
    for (unsigned i = 0; i < kMaxBytes; ++i) {
      if (pos_ == size_) return Err(end());
      const uint8_t b = data_[pos_++];
      out |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) {
        if (i == kMaxBytes - 1 && b > kLastMax) break;
        return out;
      }
    }
    return Err(CompactError::of(CompactError::Kind::VarintOverflow));
  }
  template <class T>
  static R<T> narrow(R<uint64_t> r) {
    if (!r) return Err(r.error());
    return static_cast<T>(*r);
  }
  template <class T>
  static R<T> signed_from(R<uint64_t> r) {
    if (!r) return Err(r.error());
    return static_cast<T>(zigzag_decode(*r));
  }
  template <class T>
  R<T> read_le() {
    auto b = ZOR_TRY(read_raw(sizeof(T)));
    return load_le<T>(b.data());
  }

  Bytes owner_;  // empty when reading a plain span
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace zor
