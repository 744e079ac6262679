#include "lanvik/write_token.h"

#include <cstdio>

namespace zor::lanvik {

std::string WriteToken::to_string() const {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%016llx:%llu", static_cast<unsigned long long>(origin_hash),
                static_cast<unsigned long long>(seq));
  return buf;
}

std::string WriteToken::debug() const {
  char buf[80];
  std::snprintf(buf, sizeof buf, "WriteToken(origin_hash=0x%llx, seq=%llu)", static_cast<unsigned long long>(origin_hash),
                static_cast<unsigned long long>(seq));
  return buf;
}

Result<WriteToken, WriteTokenParseError> WriteToken::from_string(std::string_view text) {
  using K = WriteTokenParseError::Kind;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return Err(WriteTokenParseError{K::MissingSeparator});
  const std::string_view origin = text.substr(0, colon);
  std::string_view seq = text.substr(colon + 1);
  if (origin.size() != 16) return Err(WriteTokenParseError{K::BadOrigin});
  uint64_t o = 0;
  for (char c : origin) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return Err(WriteTokenParseError{K::BadOrigin});
    }
    o = (o << 4) | static_cast<uint64_t>(d);
  }
  if (!seq.empty() && seq.front() == '+') seq.remove_prefix(1);
  if (seq.empty()) return Err(WriteTokenParseError{K::BadSeq});
  uint64_t s = 0;
  for (char c : seq) {
    if (c < '0' || c > '9') return Err(WriteTokenParseError{K::BadSeq});
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (s > (UINT64_MAX - d) / 10) return Err(WriteTokenParseError{K::BadSeq});
    s = s * 10 + d;
  }
  return WriteToken{o, s};
}

}  // namespace zor::lanvik
