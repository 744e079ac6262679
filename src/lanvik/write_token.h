// The address of one write, for read-your-writes waits: the writer's origin
// hash and the log sequence number its write returned. Text form
// "<16 lowercase hex digits>:<decimal seq>", e.g. "00000000000000ab:7".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "lanvik/error.h"

namespace zor::lanvik {

struct WriteToken {
  uint64_t origin_hash = 0;
  uint64_t seq = 0;

  std::string to_string() const;
  // "WriteToken(origin_hash=0xab, seq=7)"
  std::string debug() const;
  static Result<WriteToken, WriteTokenParseError> from_string(std::string_view text);

  friend bool operator==(const WriteToken&, const WriteToken&) = default;
};

}  // namespace zor::lanvik
