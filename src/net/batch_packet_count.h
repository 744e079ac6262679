// How many packets a batch of event payloads occupies on a stream, framed
// the way the packet builder frames them: each event is a 4-byte length
// prefix and its payload, one packet carries at most MAX_PAYLOAD_LEN (8108)
// bytes of framed events, so one event at most MAX_EVENT_LEN (8104) bytes.
// Packing is greedy in batch order, never reordering. A stream send stores
// the count with its pending send and reserves that many sequence numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace zor::net {

// Counts packets one payload length at a time, for callers that hold their
// payloads in their own records.
class BatchPacketCounter {
 public:
  // `split_large`: a payload longer than MAX_EVENT_LEN is split over packets
  // of its own (whole packets of MAX_EVENT_LEN, then the rest). Without it,
  // such a payload opens a packet that nothing else shares.
  explicit BatchPacketCounter(bool split_large) noexcept : split_large_(split_large) {}

  void add(size_t payload_len) noexcept;
  // The packets of everything added so far (the open packet included).
  uint64_t count() const noexcept { return count_ + (fill_ != 0 ? 1 : 0); }

 private:
  uint64_t count_ = 0;  // closed packets
  uint64_t fill_ = 0;   // framed bytes in the open packet; 0 = none open
  bool split_large_;
};

uint64_t batch_packet_count(std::span<const Bytes> payloads, bool split_large) noexcept;

}  // namespace zor::net
