#include "vopex/error.h"


#include "base/debug_text.h"

namespace zor::vopex {

namespace {
std::string n(uint64_t v) { return std::to_string(v); }
}  // namespace

std::string VopexError::display() const {
  switch (kind) {
    case Kind::PayloadTooLarge: return "payload too large: " + n(a) + " bytes (max " + n(b) + ")";
    case Kind::SegmentOffsetOverflow: return "segment offset overflow: offset " + n(a) + " exceeds u32::MAX";
    case Kind::SeqOutOfRange: return "sequence " + n(a) + " is outside the retained range [" + n(b) + ", " + n(c) + ")";
    case Kind::SeqMismatch: return "seq guard failed: expected next_seq " + n(a) + ", found " + n(b);
    case Kind::Channel: return "channel error: " + text;
    case Kind::Encode: return "encode failed: " + text;
    case Kind::Decode: return "decode failed: " + text;
    case Kind::Unauthorized: return "unauthorized";
    case Kind::Io: return "io: " + text;
    case Kind::Closed: return "file closed";
    case Kind::Lagged: return "tail subscriber lagged; stream disconnected";
  }
  return {};
}

std::string VopexError::debug() const {
  switch (kind) {
    case Kind::PayloadTooLarge: return "PayloadTooLarge { size: " + n(a) + ", max: " + n(b) + " }";
    case Kind::SegmentOffsetOverflow: return "SegmentOffsetOverflow { offset: " + n(a) + " }";
    case Kind::SeqOutOfRange: return "SeqOutOfRange { seq: " + n(a) + ", lo: " + n(b) + ", hi: " + n(c) + " }";
    case Kind::SeqMismatch: return "SeqMismatch { expected: " + n(a) + ", actual: " + n(b) + " }";
    case Kind::Channel: return "Channel(" + debug_str(text) + ")";
    case Kind::Encode: return "Encode(" + debug_str(text) + ")";
    case Kind::Decode: return "Decode(" + debug_str(text) + ")";
    case Kind::Unauthorized: return "Unauthorized";
    case Kind::Io: return "Io(" + debug_str(text) + ")";
    case Kind::Closed: return "Closed";
    case Kind::Lagged: return "Lagged";
  }
  return {};
}

}  // namespace zor::vopex
