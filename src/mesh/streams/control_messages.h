// Reliable-stream control traffic: the four event layouts that flow against
// the data of a reliable stream, and how a list of such events is cut into
// packets.
//
// A control packet is a session packet on the all-ones stream id carrying
// events of one kind only. Every integer is a u64, little-endian:
//
//   kind        id      event bytes      fields in order
//   ACK         0x0B00  24               stream id, received bytes, cumulative ack
//   NACK        0x0B01  24               stream id, base, missing mask
//   RESET       0x0B02  8                stream id
//   ACK_RANGES  0x0B03  16 + 16n, n 1..16 stream id, cumulative ack, n x (start, end)
//
// received bytes: the acknowledging node's running count of bytes received
// on the stream (the sender returns credit from it). cumulative ack: the
// next sequence expected in order (0 in an ACK for a stream the node no
// longer has). base and missing mask: base is the first missing sequence;
// bit i (bit 0 least significant) set means base + 1 + i is missing too.
// ranges: sequences received beyond a gap, half-open [start, end), highest
// first, strictly descending, disjoint, not adjacent, all above the
// cumulative ack.
//
// Decoding takes untrusted event bytes: a wrong size or an invalid range
// list is refused (the receiving arm skips that event and goes on).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "wire/reliability.h"

namespace zor::mesh::streams {

inline constexpr uint16_t SUBPROTOCOL_STREAM_ACK = 0x0B00;
inline constexpr uint16_t SUBPROTOCOL_STREAM_NACK = 0x0B01;
inline constexpr uint16_t SUBPROTOCOL_STREAM_RESET = 0x0B02;
inline constexpr uint16_t SUBPROTOCOL_STREAM_ACK_RANGES = 0x0B03;

// Control packets travel on this stream id, which the receive gate passes
// without sequencing.
inline constexpr uint64_t CONTROL_STREAM_ID = 0xFFFFFFFFFFFFFFFFull;

// The capability tag of a node that takes selective acknowledgements; it
// matches only byte for byte.
inline constexpr std::string_view STREAM_ACK_RANGES_TAG = "zor.reliable.stream_ack_ranges@1";

inline constexpr size_t ACK_EVENT_LEN = 24;
inline constexpr size_t NACK_EVENT_LEN = 24;
inline constexpr size_t RESET_EVENT_LEN = 8;
// ACK_RANGES events are the wire layer's selective acknowledgements
// (wire/reliability.h): one layout, one encoder, one decoder.
inline constexpr size_t MAX_ACK_RANGES = wire::MAX_SELECTIVE_ACK_RANGES;  // 16
inline constexpr size_t ACK_RANGES_MIN_LEN = wire::SELECTIVE_ACK_MIN_SIZE;  // 32
inline constexpr size_t ACK_RANGES_MAX_LEN = wire::SELECTIVE_ACK_MAX_SIZE;  // 272
using AckRange = wire::AckRange;
using AckRangesEvent = wire::SelectiveAck;

struct AckEvent {
  uint64_t stream_id = 0;
  uint64_t received_bytes = 0;
  uint64_t cumulative_ack = 0;
  friend bool operator==(const AckEvent&, const AckEvent&) = default;
};

struct NackEvent {
  uint64_t stream_id = 0;
  uint64_t base = 0;
  uint64_t missing_mask = 0;
  friend bool operator==(const NackEvent&, const NackEvent&) = default;
};

struct ResetEvent {
  uint64_t stream_id = 0;
  friend bool operator==(const ResetEvent&, const ResetEvent&) = default;
};

Bytes encode_ack_event(const AckEvent& e);
Bytes encode_nack_event(const NackEvent& e);
Bytes encode_reset_event(const ResetEvent& e);
// Nothing when `ranges` is empty or holds more than 16 (an event no
// receiver takes, or one that would lose ranges). The ranges are written as
// given, highest first.
std::optional<Bytes> encode_ack_ranges_event(uint64_t stream_id, uint64_t cumulative_ack,
                                             std::span<const AckRange> ranges);

// Why a received control event was skipped.
enum class ControlRefusal : uint8_t {
  wrong_size,  // not the kind's size (ACK_RANGES: 32..272 and a multiple of 16)
  bad_ranges,  // a range with start >= end or start <= the cumulative ack, or
               // one whose end reaches the start of the range before it
};
std::string_view control_refusal_name(ControlRefusal r) noexcept;

Result<AckEvent, ControlRefusal> decode_ack_event(std::span<const uint8_t> event);
Result<NackEvent, ControlRefusal> decode_nack_event(std::span<const uint8_t> event);
Result<ResetEvent, ControlRefusal> decode_reset_event(std::span<const uint8_t> event);
Result<AckRangesEvent, ControlRefusal> decode_ack_ranges_event(std::span<const uint8_t> event);

// Framed bytes one control packet carries at most: the wire layer's
// largest payload, 8108 (each event takes its length plus a 4-byte prefix).
inline constexpr size_t CONTROL_PACKET_FRAMED_LIMIT = 8108;

// Events [first, first + count) of the list go in one packet.
struct ControlChunk {
  size_t first = 0;
  size_t count = 0;
  friend bool operator==(const ControlChunk&, const ControlChunk&) = default;
};

// Cuts `events`, in order, into as few consecutive packets as the size rule
// allows: an event joins the current chunk unless that would take the
// chunk's framed bytes above `framed_limit`; a chunk always takes its first
// event, so a single oversized event travels alone (and the builder refuses
// it). An empty list gives no chunk. With the full 8108 bytes, fixed sizes
// give at most 289 ACK or NACK events (289 x 28 = 8092) and 675 RESET
// events (675 x 12 = 8100) a packet. Packets sent along a route take the
// smaller limit of RoutePlan::framed_limit (route_plan.h).
std::vector<ControlChunk> split_control_events(std::span<const Bytes> events,
                                               size_t framed_limit = CONTROL_PACKET_FRAMED_LIMIT);

}  // namespace zor::mesh::streams
