// The composite cursor: a consumer's read position in every shard, carried by
// the consumer between polls (the bus keeps no consumer state).
//
// Text form: the JSON object {"<shard>":"<position>",...} (no whitespace,
// shard ids in canonical decimal, entries in ascending shard order) encoded
// as standard base64 with "=" padding; the empty cursor is "e30=".
//
// Positions are made by the adapter (the id of an event in its shard) and
// are opaque here except for their kind, which must stay the same for a
// shard: a stream id "<ms>-<seq>", a decimal sequence number, or anything
// else. Positions are immutable shared texts, so copies of a cursor share
// them.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zor::bus {

using Position = std::shared_ptr<const std::string>;

// Why a cursor text could not be decoded (or, in theory, encoded).
struct CursorError {
  std::string message;
  const std::string& display() const { return message; }
};

// Tested in this order:
//   StreamId  two u64 decimals joined by the first "-", each with an
//             optional leading "+": "1700000000000-0", "+1-+0"
//   Sequence  a decimal that fits 128 bits, optional leading "+": "42"
//   Opaque    anything else, the empty text included
enum class PositionKind { StreamId, Sequence, Opaque };

PositionKind classify_position(std::string_view position);

class CompositeCursor {
 public:
  using Map = std::map<uint16_t, Position>;

  // Strict: canonical base64, then one JSON object of string values
  // (whitespace around it allowed; a repeated key keeps its last value),
  // then keys that are exactly "0".."65535". Nothing is partly decoded.
  static Result<CompositeCursor, CursorError> decode(std::string_view text);
  Result<std::string, CursorError> encode() const;

  // Null when the shard has no position (its reads start at the beginning).
  const Position* find(uint16_t shard) const;
  void set(uint16_t shard, Position position);
  void set(uint16_t shard, std::string_view position) {
    set(shard, std::make_shared<const std::string>(position));
  }
  void erase(uint16_t shard) { positions_.erase(shard); }

  const Map& positions() const { return positions_; }
  size_t size() const { return positions_.size(); }
  bool empty() const { return positions_.empty(); }

  // The same shards with the same position texts.
  friend bool operator==(const CompositeCursor& a, const CompositeCursor& b);

 private:
  Map positions_;
};

// Stores `position` for `shard` unless the shard already holds a position of
// another kind; then the cursor is left unchanged and the result is false.
// Values are not compared: a position may move backwards.
bool advance_position(CompositeCursor& cursor, uint16_t shard, std::string_view position);

// Two stream ids by (ms, seq), else two sequence numbers by value, else the
// texts bytewise (a prefix sorts first). "1-0" and "1-00" are equal.
std::strong_ordering compare_positions(std::string_view a, std::string_view b);

}  // namespace zor::bus
