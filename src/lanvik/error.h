// The failures of the Lanvik stores: LanvikError for every store operation,
// the two wait outcomes and the write-token parse failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/compact.h"
#include "vopex/error.h"

namespace zor::lanvik {

// "None", or "Some(5)": the debugging form of an optional sequence number.
std::string debug_optional(std::optional<uint64_t> v);

struct LanvikError {
  enum class Kind : uint8_t {
    Vopex,                          // vopex
    AdapterClosed,
    FoldStopped,                    // seq
    FoldStoppedBefore,              // seq, folded_through
    StartPositionRequiresSnapshot,  // position
  };
  Kind kind = Kind::AdapterClosed;
  vopex::VopexError vopex;
  uint64_t seq = 0;
  std::optional<uint64_t> folded_through;
  std::string position;

  static LanvikError from(vopex::VopexError e) { return {Kind::Vopex, std::move(e), 0, {}, {}}; }
  static LanvikError encode(std::string text) { return from(vopex::VopexError::encode(std::move(text))); }
  static LanvikError decode(std::string text) { return from(vopex::VopexError::decode(std::move(text))); }
  // "<context>: <codec message>" as a decode failure.
  static LanvikError decode(const std::string& context, const CompactError& e);
  static LanvikError adapter_closed() { return {Kind::AdapterClosed, {}, 0, {}, {}}; }
  static LanvikError fold_stopped(uint64_t seq) { return {Kind::FoldStopped, {}, seq, {}, {}}; }
  static LanvikError fold_stopped_before(uint64_t seq, std::optional<uint64_t> through) {
    return {Kind::FoldStoppedBefore, {}, seq, through, {}};
  }
  static LanvikError start_requires_snapshot(std::string position) {
    return {Kind::StartPositionRequiresSnapshot, {}, 0, {}, std::move(position)};
  }

  bool is_decode() const { return kind == Kind::Vopex && vopex.kind == vopex::VopexError::Kind::Decode; }
  // "vopex: decode failed: ...", "adapter closed", ...
  std::string display() const;

  friend bool operator==(const LanvikError&, const LanvikError&) = default;
};

// wait_for_seq: the fold ended first; `applied` is its applied_seq then.
struct WaitStopped {
  std::optional<uint64_t> applied;
  friend bool operator==(const WaitStopped&, const WaitStopped&) = default;
};

struct TokenWaitError {
  enum class Kind : uint8_t { TimedOut, WrongOrigin, QueueSaturated, FoldEnded };
  Kind kind = Kind::TimedOut;
  uint64_t token_origin = 0;   // WrongOrigin
  uint64_t adapter_origin = 0;  // WrongOrigin
  std::optional<uint64_t> folded_through;  // FoldEnded

  std::string display() const;
  friend bool operator==(const TokenWaitError&, const TokenWaitError&) = default;
};

struct WriteTokenParseError {
  enum class Kind : uint8_t { MissingSeparator, BadOrigin, BadSeq };
  Kind kind = Kind::MissingSeparator;
  const char* display() const;
  friend bool operator==(const WriteTokenParseError&, const WriteTokenParseError&) = default;
};

}  // namespace zor::lanvik
