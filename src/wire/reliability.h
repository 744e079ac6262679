// ReliabilityMode: a stream's reliability, fire-and-forget or reliable,
// chosen when the stream is opened (or, on a receiver, when its first
// packet arrives: reliable when the packet carries FLAG_RELIABLE or the
// session is set to reliable). A plain value (a variant of the two modes):
// whoever owns the stream's state uses it; no locks or atomics inside.
//
// The reliable mode's receive window accepts each sequence number once:
// everything below `next_expected` has been received; arrivals above it are
// remembered as at most 32 sorted half-open ranges [start, end) that
// neither overlap nor touch and all start above `next_expected`. Arrivals
// more than W ahead (W = min(max(window, 64), 16384)) are refused, and so
// is an arrival that would need a 33rd range.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/duration.h"

namespace zor::wire {

// What a sender hands the mode after each successful send on a reliable
// stream.
struct SentPacket {
  std::vector<Bytes> events;
  uint64_t sequence = 0;
  uint64_t stream_id = 0;
  uint8_t flags = 0;
};

class FireAndForgetMode {
 public:
  static constexpr bool is_reliable() noexcept { return false; }
  static constexpr std::string_view name() noexcept { return "fire-and-forget"; }
  // Notes the arrival, advances the expected sequence when it matches, and
  // always accepts.
  bool on_receive(uint64_t sequence) noexcept;
  void on_send(std::shared_ptr<const SentPacket>) noexcept {}

  uint64_t next_expected() const noexcept { return next_expected_; }
  bool arrived() const noexcept { return arrived_; }

 private:
  uint64_t next_expected_ = 0;
  bool arrived_ = false;
};

// The cumulative position and the gaps above it, as an acknowledgement
// reports them: bit i of `missing` stands for sequence next_expected + 1 + i
// and is set when that sequence has not been received.
struct AckInfo {
  uint64_t next_expected = 0;
  uint64_t missing = 0;
  friend bool operator==(const AckInfo&, const AckInfo&) = default;
};

class ReliableMode {
 public:
  static constexpr size_t MAX_RECEIVED_RANGES = 32;
  static constexpr uint64_t kMinWindow = 64;
  static constexpr uint64_t kMaxWindow = 16384;
  // Send-side settings the mesh's retransmission logic starts from.
  static constexpr Duration kRetransmitTimer = Duration::from_millis(50);
  static constexpr uint64_t kInitialCongestionWindow = 32;
  static constexpr uint32_t kMaxRetransmissions = 7;

  struct Range {
    uint64_t start = 0, end = 0;  // [start, end)
    friend bool operator==(const Range&, const Range&) = default;
  };

  // `window` in packets.
  explicit ReliableMode(uint64_t window) noexcept : window_(window) {}

  static constexpr bool is_reliable() noexcept { return true; }
  static constexpr std::string_view name() noexcept { return "reliable"; }
  // True when the packet with this sequence is to be delivered.
  bool on_receive(uint64_t sequence) noexcept;
  // True when `sequence` was accepted before (below next_expected or inside
  // a held range). Changes nothing.
  bool has_received(uint64_t sequence) const noexcept;
  // Keeps the record for retransmission. The queue holds at most W records
  // (the oldest goes first): the peer cannot accept anything further back,
  // and a stream whose peer never acknowledges must not grow without bound.
  void on_send(std::shared_ptr<const SentPacket> packet);

  // Nothing when no range is held. The bitmap covers the sequences up to
  // the highest one received within next_expected + 64 (all 64 bits when a
  // range reaches beyond that). Changes nothing.
  std::optional<AckInfo> build_ack() const noexcept;
  // Returns ack_pending and clears it.
  bool take_ack_pending() noexcept {
    const bool p = ack_pending_;
    ack_pending_ = false;
    return p;
  }

  uint64_t next_expected() const noexcept { return next_expected_; }
  uint64_t window() const noexcept { return window_; }
  // W: sequences up to next_expected + W are accepted.
  uint64_t receive_limit() const noexcept;
  std::vector<Range> received_ranges() const { return {ranges_.begin(), ranges_.begin() + static_cast<ptrdiff_t>(count_)}; }
  uint64_t out_of_order_accepted() const noexcept { return out_of_order_accepted_; }
  uint64_t beyond_window_drops() const noexcept { return beyond_window_drops_; }
  uint64_t range_limit_drops() const noexcept { return range_limit_drops_; }
  bool ack_pending() const noexcept { return ack_pending_; }

  size_t retransmit_queue_len() const noexcept { return retransmit_queue_.size(); }
  uint64_t congestion_window() const noexcept { return cwnd_; }
  uint64_t slow_start_threshold() const noexcept { return ssthresh_; }

 private:
  void insert_range(size_t at, Range r) noexcept;
  void erase_range(size_t at) noexcept;

  std::array<Range, MAX_RECEIVED_RANGES> ranges_{};
  size_t count_ = 0;
  uint64_t next_expected_ = 0;
  uint64_t out_of_order_accepted_ = 0;
  uint64_t beyond_window_drops_ = 0;
  uint64_t range_limit_drops_ = 0;
  uint64_t window_;
  bool ack_pending_ = false;

  std::deque<std::shared_ptr<const SentPacket>> retransmit_queue_;
  uint64_t cwnd_ = kInitialCongestionWindow;
  uint64_t ssthresh_ = UINT64_MAX;
};

using ReliabilityMode = std::variant<FireAndForgetMode, ReliableMode>;

// Reliable with `window` packets, or fire-and-forget.
ReliabilityMode make_reliability_mode(bool reliable, uint64_t window);

inline bool is_reliable(const ReliabilityMode& m) noexcept { return std::holds_alternative<ReliableMode>(m); }
// "fire-and-forget" or "reliable".
inline std::string_view mode_name(const ReliabilityMode& m) noexcept {
  return std::visit([](const auto& x) { return x.name(); }, m);
}
// True when the packet with this sequence is to be delivered.
inline bool on_receive(ReliabilityMode& m, uint64_t sequence) noexcept {
  return std::visit([sequence](auto& x) { return x.on_receive(sequence); }, m);
}
// What a sender hands the mode after each successful send.
inline void on_send(ReliabilityMode& m, std::shared_ptr<const SentPacket> packet) {
  std::visit([&packet](auto& x) { x.on_send(std::move(packet)); }, m);
}

}  // namespace zor::wire
