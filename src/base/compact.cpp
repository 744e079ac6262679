#include "base/compact.h"

#include "base/utf8.h"

namespace zor {

std::string CompactError::display() const {
  switch (kind) {
    case Kind::UnexpectedEnd: return "unexpected end of input";
    case Kind::VarintOverflow: return "varint overflow";
    case Kind::InvalidBool: return "invalid bool byte " + std::to_string(value);
    case Kind::InvalidOptionTag: return "invalid option tag " + std::to_string(value);
    case Kind::InvalidUtf8: return "invalid utf-8";
    case Kind::TrailingBytes: return "trailing bytes";
    case Kind::UnknownVariant: return "unknown variant " + std::to_string(value);
    case Kind::LengthMismatch:
      return "invalid length " + std::to_string(value) + ", expected " + std::to_string(expected);
    case Kind::DurationOverflow: return "duration overflow";
  }
  return {};
}

CompactReader::R<Bytes> CompactReader::read_bytes_shared() {
  auto b = ZOR_TRY(read_bytes());
  if (owner_.empty()) return Bytes::copy_from(b);
  return owner_.slice(static_cast<size_t>(b.data() - data_), b.size());
}

CompactReader::R<std::string_view> CompactReader::read_str() {
  auto b = ZOR_TRY(read_bytes());
  if (!is_valid_utf8(b)) return Err(CompactError::of(CompactError::Kind::InvalidUtf8));
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

CompactReader::R<Duration> CompactReader::read_duration() {
  const uint64_t secs = ZOR_TRY(read_u64());
  const uint32_t nanos = ZOR_TRY(read_u32());
  const uint64_t carry = nanos / Duration::kNanosPerSec;
  if (secs > UINT64_MAX - carry) return Err(CompactError::of(CompactError::Kind::DurationOverflow));
  return Duration{secs + carry, nanos % Duration::kNanosPerSec};
}

}  // namespace zor
