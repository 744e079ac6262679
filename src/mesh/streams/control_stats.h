// The node's counters of reliable-stream control traffic, shared by the
// acknowledgement flush loop and the stream repair loop. Each only ever
// grows, by relaxed atomic adds; readers take a snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "mesh/streams/control_messages.h"

namespace zor::mesh::streams {

struct StreamControlStats {
  std::atomic<uint64_t> ack_packets_sent{0};        // ACK packets sent without error
  std::atomic<uint64_t> acks_sent{0};               // events in those packets
  std::atomic<uint64_t> nack_packets_sent{0};
  std::atomic<uint64_t> nacks_sent{0};
  std::atomic<uint64_t> reset_packets_sent{0};
  std::atomic<uint64_t> resets_sent{0};
  std::atomic<uint64_t> retransmitted_packets{0};   // data packets resent without error
  std::atomic<uint64_t> ack_range_packets_sent{0};
  std::atomic<uint64_t> ack_ranges_sent{0};
  // Reliable packets still unacknowledged when their session ended
  // (replaced or evicted): lost with it; their senders' next sends fail.
  std::atomic<uint64_t> unacked_at_session_end{0};

  struct Snapshot {
    uint64_t ack_packets_sent = 0;
    uint64_t acks_sent = 0;
    uint64_t nack_packets_sent = 0;
    uint64_t nacks_sent = 0;
    uint64_t reset_packets_sent = 0;
    uint64_t resets_sent = 0;
    uint64_t retransmitted_packets = 0;
    uint64_t ack_range_packets_sent = 0;
    uint64_t ack_ranges_sent = 0;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };

  // The packet counter and the event counter of one control kind.
  struct Pair {
    std::atomic<uint64_t>* packets = nullptr;
    std::atomic<uint64_t>* events = nullptr;

    // One packet of `events_in_packet` events left without error.
    void count_packet(uint64_t events_in_packet) const noexcept {
      packets->fetch_add(1, std::memory_order_relaxed);
      events->fetch_add(events_in_packet, std::memory_order_relaxed);
    }
  };

  // The pair of ACK, NACK, RESET or ACK_RANGES; nothing for any other kind.
  std::optional<Pair> counters_for(uint16_t kind) noexcept {
    switch (kind) {
      case SUBPROTOCOL_STREAM_ACK: return Pair{&ack_packets_sent, &acks_sent};
      case SUBPROTOCOL_STREAM_NACK: return Pair{&nack_packets_sent, &nacks_sent};
      case SUBPROTOCOL_STREAM_RESET: return Pair{&reset_packets_sent, &resets_sent};
      case SUBPROTOCOL_STREAM_ACK_RANGES: return Pair{&ack_range_packets_sent, &ack_ranges_sent};
      default: return std::nullopt;
    }
  }

  void count_retransmit() noexcept { retransmitted_packets.fetch_add(1, std::memory_order_relaxed); }

  Snapshot snapshot() const noexcept {
    constexpr auto r = std::memory_order_relaxed;
    return {ack_packets_sent.load(r),      acks_sent.load(r),   nack_packets_sent.load(r),
            nacks_sent.load(r),            reset_packets_sent.load(r), resets_sent.load(r),
            retransmitted_packets.load(r), ack_range_packets_sent.load(r), ack_ranges_sent.load(r)};
  }
};

}  // namespace zor::mesh::streams
