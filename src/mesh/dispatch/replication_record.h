// Replication records: the events of a kind-0x0E00 packet, each one record
// of the replicated event log, decoded here and handed to the replication
// handler. The meaning of the fields belongs to the replication runtime;
// this fixes their positions, widths and validity rules.
//
// Every record (integers little-endian):
//
//   offset size field
//   0      2    code, 0x0E00 (bytes 00 0E)
//   2      1    record kind, 0x20..0x23
//   3      32   channel id
//
//   0x20 (>= 55 bytes): A u64 @35, B u32 @43, C u64 @47, then an optional
//        mode byte @55 (1 or 2; absent or any other value reads as 0)
//   0x21 (>= 63 bytes): A u64 @35, B u64 @43, C u64 @51, entry count n u32
//        @59, then n entries @63, each: key u64, length L u32, L bytes.
//        All n entries must be present.
//   0x22 (>= 52 bytes): A u64 @35, status u8 @43 (0..3), B u64 @44
//   0x23 (>= 62 bytes): A u64 @35, code u8 @43 (1..4), 16 opaque bytes @44,
//        text length T u16 @60, T bytes of UTF-8 text @62
//
// Bytes after the last field are ignored. The decoder takes untrusted
// bytes: it refuses anything else (the dispatch arm skips that event and
// counts it), copies what it keeps (so the receive buffer is not held), and
// reserves room for 0x21 entries only up to what the bytes present can hold.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace zor::mesh {

inline constexpr uint16_t REPLICATION_RECORD_CODE = 0x0E00;
inline constexpr size_t REPLICATION_RECORD_HEAD_LEN = 35;

using ReplicationChannelId = std::array<uint8_t, 32>;

struct ReplicationRecord20 {
  uint64_t a = 0;
  uint32_t b = 0;
  uint64_t c = 0;
  uint8_t mode = 0;  // 0, 1 or 2
  friend bool operator==(const ReplicationRecord20&, const ReplicationRecord20&) = default;
};

struct ReplicationEntry {
  uint64_t key = 0;
  Bytes payload;
  friend bool operator==(const ReplicationEntry&, const ReplicationEntry&) = default;
};

struct ReplicationRecord21 {
  uint64_t a = 0;
  uint64_t b = 0;
  uint64_t c = 0;
  std::vector<ReplicationEntry> entries;
  friend bool operator==(const ReplicationRecord21&, const ReplicationRecord21&) = default;
};

struct ReplicationRecord22 {
  uint64_t a = 0;
  uint8_t status = 0;  // 0..3
  uint64_t b = 0;
  friend bool operator==(const ReplicationRecord22&, const ReplicationRecord22&) = default;
};

struct ReplicationRecord23 {
  uint64_t a = 0;
  uint8_t code = 1;  // 1..4
  std::array<uint8_t, 16> opaque{};
  std::string text;
  friend bool operator==(const ReplicationRecord23&, const ReplicationRecord23&) = default;
};

struct ReplicationRecord {
  uint64_t sender_node_id = 0;  // the node the record came from
  ReplicationChannelId channel_id{};
  // Alternatives in record-kind order: 0x20, 0x21, 0x22, 0x23.
  std::variant<ReplicationRecord20, ReplicationRecord21, ReplicationRecord22, ReplicationRecord23> body;

  uint8_t record_kind() const noexcept { return static_cast<uint8_t>(0x20 + body.index()); }
  friend bool operator==(const ReplicationRecord&, const ReplicationRecord&) = default;
};

// Why an event was not taken as a replication record.
enum class ReplicationRefusal : uint8_t {
  too_short,      // fewer than 3 bytes
  unknown_kind,   // record kind outside 0x20..0x23
  wrong_code,     // the first two bytes are not 00 0E
  truncated,      // shorter than the kind's minimum, or a 0x21 entry or 0x23 text runs past the end
  bad_status,     // 0x22 status of 4 or more
  bad_code,       // 0x23 code outside 1..4
  text_not_utf8,  // 0x23 text that is not UTF-8
};
std::string_view replication_refusal_name(ReplicationRefusal r) noexcept;

Result<ReplicationRecord, ReplicationRefusal> decode_replication_record(std::span<const uint8_t> event,
                                                                      uint64_t sender_node_id);

// The record's bytes as the replication runtime writes them (the sender id
// does not travel). The mode byte of 0x20 is written only when it is not 0.
// Field values are written as given: a status, code, entry payload or text
// out of range makes a record receivers refuse.
Bytes encode_replication_record(const ReplicationRecord& record);

}  // namespace zor::mesh
