#include "lanvik/error.h"

#include <cstdio>

#include "lanvik/codec_text.h"

namespace zor::lanvik {

std::string debug_optional(std::optional<uint64_t> v) {
  if (!v) return "None";
  return "Some(" + std::to_string(*v) + ")";
}

LanvikError LanvikError::decode(const std::string& context, const CompactError& e) {
  return decode(context + ": " + codec_message(e));
}

std::string LanvikError::display() const {
  switch (kind) {
    case Kind::Vopex:
      return "vopex: " + vopex.display();
    case Kind::AdapterClosed:
      return "adapter closed";
    case Kind::FoldStopped:
      return "fold stopped at seq " + std::to_string(seq);
    case Kind::FoldStoppedBefore:
      return "fold stopped before seq " + std::to_string(seq) + "; folded through " + debug_optional(folded_through);
    case Kind::StartPositionRequiresSnapshot:
      return "StartPosition::" + position + " requires open_from_snapshot, not open";
  }
  return "adapter closed";
}

std::string TokenWaitError::display() const {
  switch (kind) {
    case Kind::TimedOut:
      return "read-your-writes wait timed out";
    case Kind::WrongOrigin: {
      char buf[96];
      std::snprintf(buf, sizeof buf, "token origin %016llx != adapter origin %016llx",
                    static_cast<unsigned long long>(token_origin), static_cast<unsigned long long>(adapter_origin));
      return buf;
    }
    case Kind::QueueSaturated:
      return "read-your-writes wait-queue saturated; retry later";
    case Kind::FoldEnded:
      if (!folded_through) return "fold task stopped before applying any event";
      return "fold task stopped before reaching token seq (applied through " + std::to_string(*folded_through) + ")";
  }
  return "read-your-writes wait timed out";
}

const char* WriteTokenParseError::display() const {
  switch (kind) {
    case Kind::MissingSeparator:
      return "expected `<origin_hex>:<seq>`";
    case Kind::BadOrigin:
      return "origin must be 16 lowercase hex chars";
    case Kind::BadSeq:
      return "seq must be a decimal u64";
  }
  return "expected `<origin_hex>:<seq>`";
}

}  // namespace zor::lanvik
