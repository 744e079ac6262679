// Event framing inside a packet payload: one frame per event, in order,
// each a 4-byte little-endian length followed by the event's bytes. No
// padding, terminator or trailer: the header's event_count says how many
// frames there are and payload_len how many bytes they take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"

namespace zor::wire {

// Bytes the framed events take (4 + length per event).
size_t framed_len(std::span<const Bytes> events) noexcept;

// Writes the frames of `events` to `out`, which holds framed_len(events)
// bytes; every event must be shorter than 2^32 bytes.
void write_frames(std::span<const Bytes> events, uint8_t* out) noexcept;

// Splits an opened payload back into events (slices of `plaintext`, no
// copies). Reads at most `event_count` frames; an incomplete frame and any
// bytes after the last frame read are ignored, so this never fails.
std::vector<Bytes> read_events(const Bytes& plaintext, size_t event_count);

// Where read_events would find each event: bytes [offset, offset + len) of
// the payload. For holders that keep the payload whole and cut events from
// it only when they hand them out.
struct EventSpan {
  uint32_t offset = 0;
  uint32_t len = 0;
};
std::vector<EventSpan> event_spans(std::span<const uint8_t> plaintext, size_t event_count);

}  // namespace zor::wire
