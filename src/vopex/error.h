// The error of every Vopex file operation, with its fixed display texts.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace zor::vopex {

struct VopexError {
  // In this order; the order is part of the debug form's contract only by name.
  enum class Kind : uint8_t {
    PayloadTooLarge,        // a = size, b = max
    SegmentOffsetOverflow,  // a = offset
    SeqOutOfRange,          // a = seq, b = lo, c = hi
    SeqMismatch,            // a = expected, b = actual
    Channel,                // text
    Encode,                 // text
    Decode,                 // text
    Unauthorized,
    Io,  // text: the operating system's own error text
    Closed,
    Lagged,
  };
  Kind kind = Kind::Closed;
  uint64_t a = 0, b = 0, c = 0;
  std::string text;

  static VopexError payload_too_large(uint64_t size, uint64_t max) { return {Kind::PayloadTooLarge, size, max, 0, {}}; }
  static VopexError segment_offset_overflow(uint64_t offset) { return {Kind::SegmentOffsetOverflow, offset, 0, 0, {}}; }
  static VopexError seq_out_of_range(uint64_t seq, uint64_t lo, uint64_t hi) { return {Kind::SeqOutOfRange, seq, lo, hi, {}}; }
  static VopexError seq_mismatch(uint64_t expected, uint64_t actual) { return {Kind::SeqMismatch, expected, actual, 0, {}}; }
  static VopexError channel(std::string t) { return {Kind::Channel, 0, 0, 0, std::move(t)}; }
  static VopexError encode(std::string t) { return {Kind::Encode, 0, 0, 0, std::move(t)}; }
  static VopexError decode(std::string t) { return {Kind::Decode, 0, 0, 0, std::move(t)}; }
  static VopexError unauthorized() { return {Kind::Unauthorized, 0, 0, 0, {}}; }
  static VopexError io(std::string t) { return {Kind::Io, 0, 0, 0, std::move(t)}; }
  static VopexError io(const IoError& e) { return io(e.display()); }
  static VopexError closed() { return {Kind::Closed, 0, 0, 0, {}}; }
  static VopexError lagged() { return {Kind::Lagged, 0, 0, 0, {}}; }

  // "payload too large: 10 bytes (max 4)", "io: ...", "file closed", ...
  std::string display() const;
  // PayloadTooLarge { size: 10, max: 4 }, Io("..."), Closed.
  std::string debug() const;

  friend bool operator==(const VopexError&, const VopexError&) = default;
};

// The text of the Io error every append of a poisoned disk segment returns.
inline constexpr const char* kPoisonedText =
    "vopex segment is poisoned (partial-write rollback could not restore on-disk state to match in-memory); close "
    "and re-open the channel to recover";

}  // namespace zor::vopex
