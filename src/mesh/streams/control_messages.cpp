#include "mesh/streams/control_messages.h"

#include "base/endian.h"
#include "wire/framing.h"
#include "wire/header.h"

namespace zor::mesh::streams {

static_assert(CONTROL_PACKET_FRAMED_LIMIT == wire::MAX_PAYLOAD_LEN);

namespace {

template <size_t N>
Bytes words(const std::array<uint64_t, N>& values) {
  std::vector<uint8_t> out(N * 8);
  for (size_t i = 0; i < N; ++i) store_le(out.data() + 8 * i, values[i]);
  return Bytes::from_vector(std::move(out));
}

uint64_t word(std::span<const uint8_t> event, size_t index) noexcept {
  return load_le<uint64_t>(event.data() + 8 * index);
}

}  // namespace

Bytes encode_ack_event(const AckEvent& e) {
  return words<3>({e.stream_id, e.received_bytes, e.cumulative_ack});
}

Bytes encode_nack_event(const NackEvent& e) {
  return words<3>({e.stream_id, e.base, e.missing_mask});
}

Bytes encode_reset_event(const ResetEvent& e) {
  return words<1>({e.stream_id});
}

std::optional<Bytes> encode_ack_ranges_event(uint64_t stream_id, uint64_t cumulative_ack,
                                             std::span<const AckRange> ranges) {
  if (ranges.empty() || ranges.size() > MAX_ACK_RANGES) return std::nullopt;
  return wire::encode_selective_ack(stream_id, cumulative_ack, ranges);
}

std::string_view control_refusal_name(ControlRefusal r) noexcept {
  switch (r) {
    case ControlRefusal::wrong_size: return "wrong_size";
    case ControlRefusal::bad_ranges: return "bad_ranges";
  }
  return "unknown";
}

Result<AckEvent, ControlRefusal> decode_ack_event(std::span<const uint8_t> event) {
  if (event.size() != ACK_EVENT_LEN) return Err(ControlRefusal::wrong_size);
  return AckEvent{word(event, 0), word(event, 1), word(event, 2)};
}

Result<NackEvent, ControlRefusal> decode_nack_event(std::span<const uint8_t> event) {
  if (event.size() != NACK_EVENT_LEN) return Err(ControlRefusal::wrong_size);
  return NackEvent{word(event, 0), word(event, 1), word(event, 2)};
}

Result<ResetEvent, ControlRefusal> decode_reset_event(std::span<const uint8_t> event) {
  if (event.size() != RESET_EVENT_LEN) return Err(ControlRefusal::wrong_size);
  return ResetEvent{word(event, 0)};
}

Result<AckRangesEvent, ControlRefusal> decode_ack_ranges_event(std::span<const uint8_t> event) {
  if (event.size() < ACK_RANGES_MIN_LEN || event.size() > ACK_RANGES_MAX_LEN || event.size() % 16 != 0) {
    return Err(ControlRefusal::wrong_size);
  }
  auto decoded = wire::decode_selective_ack(event);
  if (!decoded) return Err(ControlRefusal::bad_ranges);
  return *decoded;
}

std::vector<ControlChunk> split_control_events(std::span<const Bytes> events, size_t framed_limit) {
  std::vector<ControlChunk> chunks;
  size_t framed = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const size_t len = wire::framed_len(events.subspan(i, 1));
    if (!chunks.empty() && framed + len <= framed_limit) {
      ++chunks.back().count;
      framed += len;
    } else {
      chunks.push_back({i, 1});
      framed = len;
    }
  }
  return chunks;
}

}  // namespace zor::mesh::streams
