// The 24-byte header that starts every Lanvik event payload, and its
// checksums. Little-endian:
//
//   0  kind         u8
//   1  flags        u8   written 0; covered by the checksum as stored
//   2  reserved     u16  written 0; taken as 0 by the checksum
//   4  origin_hash  u64  the writing handle's origin
//   12 seq          u64  the writer's origin counter (not the log sequence)
//   20 checksum     u32  v2: low 32 bits of XXH3-64 (seed 0) over the header
//                        with reserved and checksum zeroed, then the body
//
// Readers also accept v1, the same hash over the body alone, so payloads of
// the older rule still fold. An empty body's v1 is 0x38D394C2.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lanvik/error.h"

namespace zor::lanvik {

inline constexpr size_t kEventMetaLen = 24;

struct EventMeta {
  uint8_t kind = 0;
  uint8_t flags = 0;
  uint16_t reserved = 0;
  uint64_t origin_hash = 0;
  uint64_t seq = 0;
  uint32_t checksum = 0;
};

// Reads the header fields of a payload of at least 24 bytes.
EventMeta read_event_meta(std::span<const uint8_t> payload);

uint32_t checksum_v2(std::span<const uint8_t> payload);
uint32_t checksum_v1(std::span<const uint8_t> body);

// Starts a payload in `out` (cleared): the header with a zero checksum.
void begin_event(std::vector<uint8_t>& out, uint8_t kind, uint64_t origin_hash, uint64_t seq);
// Stores the v2 checksum of the whole buffer (its checksum bytes are zero).
void seal_event(std::vector<uint8_t>& payload);

// The header check every fold runs before the body: a payload shorter than
// 24 bytes or matching neither checksum is a decode failure naming `store`
// ("tasks", "memories", "workflow") and the log sequence number.
Result<EventMeta, LanvikError> check_event(std::string_view store, uint64_t log_seq, std::span<const uint8_t> payload);

}  // namespace zor::lanvik
