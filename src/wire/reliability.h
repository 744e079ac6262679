// ReliabilityMode: a stream's reliability engine, fire-and-forget or
// reliable, chosen when the stream is created (or, on a receiver, when its
// first packet arrives: reliable when the packet carries FLAG_RELIABLE or
// the session is set to reliable). A plain value (a variant of the two
// modes): the stream keeps it behind its own lock and calls every operation
// with that lock held; no locks or atomics inside. Sent packets are shared
// records, so a retransmission proceeds after the lock is released.
//
// Receive side. The reliable mode's receive window accepts each sequence
// number once: everything below `next_expected` has been received; arrivals
// above it are remembered as at most 32 sorted half-open gap ranges
// [start, end) that neither overlap nor touch and all start above
// `next_expected`. Arrivals more than W ahead (W = min(max(window, 64),
// 16384)) are refused, and so is an arrival that would need a 33rd range.
//
// Send side. Every packet sent on a reliable stream stays in the in-flight
// queue (send order) until the peer acknowledges it (cumulative or
// selective). Nothing is ever given up while the stream lives: a packet
// whose acknowledgement does not come is sent again on its timeout, the
// timeout doubling up to 2 s, for as long as it takes (a receiver that
// refuses a packet for room, or a path that loses it many times, delays
// the stream but never loses data). Only the end of the session (or a
// close) ends a stream with data unacknowledged, and that is the caller's
// to count. With `window` packets in flight the stream has no window
// (can_send false, available_window 0) and the sender waits for
// acknowledgements; nothing is evicted to make room.
//
// Units: instants are monotonic nanoseconds (monotonic_nanos()), passed in
// by the caller so that time rules can be driven by injected instants;
// durations are nanoseconds and every sum and product saturates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/duration.h"

namespace zor::wire {

// One packet sent on a reliable stream, kept until acknowledged. Shared by
// the in-flight queue and the resend lists handed to the retransmitter.
struct SentPacket {
  std::vector<Bytes> events;  // the packet's events, unframed
  uint64_t sequence = 0;
  uint64_t stream_id = 0;
  uint8_t flags = 0;  // the packet's header flags (reliable bit included)
  // The header words the first send wrote besides the builder's own: a
  // resend repeats them (PacketBuilder::build_resend), so the receiver
  // routes it where it routed the first copy (a channel's handler, found by
  // the hint, and the sending entity's origin hash).
  uint16_t channel_hint = 0;
  uint64_t aux_id = 0;
};

// The record of a packet just handed to the transport. Takes its own
// references to the event buffers (they are immutable), so the caller's
// list may change afterwards.
std::shared_ptr<const SentPacket> make_sent_packet(uint64_t stream_id, uint64_t sequence,
                                                   std::span<const Bytes> events, uint8_t flags,
                                                   uint16_t channel_hint = 0, uint64_t aux_id = 0);

// A half-open range [start, end) of sequence numbers.
struct AckRange {
  uint64_t start = 0, end = 0;
  friend bool operator==(const AckRange&, const AckRange&) = default;
};

// The receiver's loss report: everything below `next_expected` arrived,
// `next_expected` itself is missing, and bit i of `missing` (bit 0 the least
// significant) is set when next_expected + 1 + i is missing as well.
struct LossReport {
  uint64_t next_expected = 0;
  uint64_t missing = 0;
  friend bool operator==(const LossReport&, const LossReport&) = default;
};

// ---- selective acknowledgement event -----------------------------------------
//
// Layout (all u64 little-endian): stream id, cumulative acknowledgement
// (the receiver's next expected sequence), then n ranges as start, end
// (end exclusive); 16 + 16 × n bytes, n from 1 to 16, ranges highest first.

inline constexpr size_t MAX_SELECTIVE_ACK_RANGES = 16;
inline constexpr size_t SELECTIVE_ACK_HEADER_SIZE = 16;
inline constexpr size_t SELECTIVE_ACK_RANGE_SIZE = 16;
inline constexpr size_t SELECTIVE_ACK_MIN_SIZE = SELECTIVE_ACK_HEADER_SIZE + SELECTIVE_ACK_RANGE_SIZE;
inline constexpr size_t SELECTIVE_ACK_MAX_SIZE =
    SELECTIVE_ACK_HEADER_SIZE + SELECTIVE_ACK_RANGE_SIZE * MAX_SELECTIVE_ACK_RANGES;

// A decoded selective acknowledgement: its ranges live in place (no
// allocation, whatever the input claims).
struct SelectiveAck {
  uint64_t stream_id = 0;
  uint64_t cumulative = 0;
  std::array<AckRange, MAX_SELECTIVE_ACK_RANGES> range_storage{};
  size_t range_count = 0;
  std::span<const AckRange> ranges() const noexcept { return {range_storage.data(), range_count}; }
};

// 16 + 16 × n bytes for the first n = min(ranges.size(), 16) ranges.
Bytes encode_selective_ack(uint64_t stream_id, uint64_t next_expected, std::span<const AckRange> ranges);

// Nothing unless the event is 32 to 272 bytes, a multiple of 16, and its
// ranges are valid: each start < end and start > cumulative, and each range
// after the first ends below the start of the one before it (strictly
// descending, disjoint, not touching).
std::optional<SelectiveAck> decode_selective_ack(std::span<const uint8_t> event) noexcept;

// ---- the two modes ------------------------------------------------------------

class FireAndForgetMode {
 public:
  // 1. Sent packets are not kept.
  bool on_packet_sent(std::shared_ptr<const SentPacket>, uint64_t /*now_ns*/) noexcept { return true; }
  // 2. Notes the arrival, advances the expected sequence when it matches,
  // and always accepts.
  bool on_packet_received(uint64_t sequence) noexcept;
  // 3.
  static constexpr bool is_reliable() noexcept { return false; }
  // 4-17: nothing to report, acknowledge or resend; always a window.
  std::optional<LossReport> loss_report() const noexcept { return std::nullopt; }
  bool take_ack_due() noexcept { return false; }
  std::vector<std::shared_ptr<const SentPacket>> on_loss_report(uint64_t, uint64_t, uint64_t) { return {}; }
  std::vector<std::shared_ptr<const SentPacket>> collect_timeouts(uint64_t) { return {}; }
  uint64_t cumulative_ack() const noexcept { return 0; }
  std::optional<uint64_t> highest_acked() const noexcept { return std::nullopt; }
  void on_cumulative_ack(uint64_t, uint64_t) noexcept {}
  uint64_t on_selective_ack(uint64_t, std::span<const AckRange>, uint64_t) noexcept { return 0; }
  std::vector<AckRange> selective_ack_ranges(size_t) const { return {}; }
  bool can_send() const noexcept { return true; }
  std::optional<uint64_t> available_window() const noexcept { return std::nullopt; }
  bool has_unacked() const noexcept { return false; }
  // 18. Forgets what arrived.
  void reset_receive() noexcept {
    next_expected_ = 0;
    arrived_ = false;
  }
  // 19. The next expected sequence once anything arrived.
  std::optional<uint64_t> receive_position() const noexcept {
    return arrived_ ? std::optional<uint64_t>(next_expected_) : std::nullopt;
  }
  // 20-22.
  void set_receive_base(uint64_t) noexcept {}
  bool advance_receive_base(uint64_t) noexcept { return false; }
  bool has_receive_gaps() const noexcept { return false; }
  // 23.
  static constexpr std::string_view mode_name() noexcept { return "fire-and-forget"; }
  static constexpr std::string_view name() noexcept { return mode_name(); }

  uint64_t next_expected() const noexcept { return next_expected_; }
  bool arrived() const noexcept { return arrived_; }

 private:
  uint64_t next_expected_ = 0;
  bool arrived_ = false;
};

// A fixed-size array allocated at its first write: a stream that never
// sees a gap (or a selective acknowledgement) never pays for the storage.
// Reads are valid for the indices a count that only writes could raise
// says are in use; the storage is released by release(). Copies are deep.
template <class T, size_t N>
class OnDemandArray {
 public:
  OnDemandArray() = default;
  OnDemandArray(const OnDemandArray& o) : p_(o.p_ ? std::make_unique<std::array<T, N>>(*o.p_) : nullptr) {}
  OnDemandArray& operator=(const OnDemandArray& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<std::array<T, N>>(*o.p_) : nullptr;
    return *this;
  }
  OnDemandArray(OnDemandArray&&) noexcept = default;
  OnDemandArray& operator=(OnDemandArray&&) noexcept = default;

  // The storage, allocated now if it was not.
  T* ensure() {
    if (!p_) p_ = std::make_unique<std::array<T, N>>();
    return p_->data();
  }
  void release() noexcept { p_.reset(); }
  bool allocated() const noexcept { return p_ != nullptr; }
  // Null while not allocated (an empty range then).
  T* begin() noexcept { return p_ ? p_->data() : nullptr; }
  const T* begin() const noexcept { return p_ ? p_->data() : nullptr; }
  const T* data() const noexcept { return begin(); }
  T& operator[](size_t i) noexcept { return (*p_)[i]; }
  const T& operator[](size_t i) const noexcept { return (*p_)[i]; }

 private:
  std::unique_ptr<std::array<T, N>> p_;
};

class ReliableMode {
 public:
  static constexpr size_t MAX_RECEIVED_RANGES = 32;
  static constexpr uint64_t kMinWindow = 64;
  static constexpr uint64_t kMaxWindow = 16384;
  static constexpr uint64_t kInitialRtoNanos = 50'000'000;  // 50 ms
  static constexpr uint64_t kMinRtoNanos = 10'000'000;      // 10 ms
  static constexpr uint64_t kMaxRtoNanos = 2'000'000'000;   // 2 s, also the per-entry timeout ceiling
  static constexpr uint32_t kMaxBackoffExponent = 16;
  // Loss reports resend a packet at most this often; its timeouts resend it
  // without limit.
  static constexpr uint8_t kMaxRetransmissions = 7;
  static constexpr double kInitialCongestionWindow = 32.0;
  static constexpr double kMinCongestionWindow = 2.0;  // floor after a loss
  static constexpr size_t kAckLookAhead = 32;  // entries searched past the first unacknowledged one

  using Range = AckRange;

  // One packet in flight: when it was last sent (monotonic ns), the shared
  // record and how often it was sent again (0: only once, so an
  // acknowledgement of it is a clean round-trip sample).
  struct InFlightEntry {
    uint64_t sent_at_ns = 0;
    std::shared_ptr<const SentPacket> packet;
    uint8_t retries = 0;
  };

  // The in-flight queue: its storage is made by the first packet sent and
  // freed when the last one leaves, so a stream with nothing in flight (an
  // idle one, or a receiver's) holds none. A deque's interface, as used.
  class InFlightQueue {
   public:
    using Deque = std::deque<InFlightEntry>;
    InFlightQueue() = default;
    InFlightQueue(const InFlightQueue& o) : q_(o.q_ ? std::make_unique<Deque>(*o.q_) : nullptr) {}
    InFlightQueue& operator=(const InFlightQueue& o) {
      if (this != &o) q_ = o.q_ ? std::make_unique<Deque>(*o.q_) : nullptr;
      return *this;
    }
    InFlightQueue(InFlightQueue&&) noexcept = default;
    InFlightQueue& operator=(InFlightQueue&&) noexcept = default;

    size_t size() const noexcept { return q_ ? q_->size() : 0; }
    bool empty() const noexcept { return size() == 0; }
    void push_back(InFlightEntry e) {
      if (!q_) q_ = std::make_unique<Deque>();
      q_->push_back(std::move(e));
    }
    // Preconditions as a deque's (not empty; index in range).
    InFlightEntry& front() { return q_->front(); }
    InFlightEntry& operator[](size_t i) { return (*q_)[i]; }
    const InFlightEntry& operator[](size_t i) const { return (*q_)[i]; }
    void pop_front() { q_->pop_front(); }
    Deque::iterator begin() noexcept { return deque().begin(); }
    Deque::iterator end() noexcept { return deque().end(); }
    Deque::iterator erase(Deque::iterator first, Deque::iterator last) { return deque().erase(first, last); }
    // Frees the storage when nothing is in flight.
    void release_if_empty() noexcept {
      if (q_ && q_->empty()) q_.reset();
    }
    const Deque& entries() const noexcept { return q_ ? *q_ : empty_deque(); }

   private:
    // The storage, or an empty deque that is never written (iterating it
    // and erasing an empty range change nothing).
    Deque& deque() noexcept { return q_ ? *q_ : empty_deque(); }
    static Deque& empty_deque() noexcept {
      static Deque none;
      return none;
    }
    std::unique_ptr<Deque> q_;
  };

  // `window` in packets (W): the in-flight limit and the congestion window's
  // cap; the receive side accepts up to min(max(W, 64), 16384) ahead.
  explicit ReliableMode(uint64_t window) noexcept : window_(window) {}

  // 1. Keeps the packet in flight (sent now). Never evicts: the caller
  // checks can_send first; two senders racing past that check may take the
  // queue past W, which is counted (over_window_sends) and never drops
  // anything. False when the packet went over the window.
  bool on_packet_sent(std::shared_ptr<const SentPacket> packet, uint64_t now_ns);
  // 2. True when the packet with this sequence is new and to be delivered.
  bool on_packet_received(uint64_t sequence) noexcept;
  // 3.
  static constexpr bool is_reliable() noexcept { return true; }
  // 4. Nothing when no gap range is held. The mask covers the sequences up
  // to the highest one received within next_expected + 64 (all 64 bits when
  // a range reaches beyond that, or when none lies within).
  std::optional<LossReport> loss_report() const noexcept;
  // 5. Returns the ack-due flag (set when an arrival opened a new gap
  // range) and clears it.
  bool take_ack_due() noexcept {
    const bool d = ack_due_;
    ack_due_ = false;
    return d;
  }
  // 6. The peer's loss report (its next expected N and missing mask): the
  // packets to send again, in increasing sequence order. A report whose N
  // is not above the current recovery point is ignored; otherwise N becomes
  // the recovery point and N, then N + 1 + i for each set bit i, are
  // resent when in flight with retries left and not inside the last
  // selective acknowledgement's ranges. Resending anything halves the
  // congestion window (floor 2) and sets the slow-start threshold to it.
  std::vector<std::shared_ptr<const SentPacket>> on_loss_report(uint64_t next_expected, uint64_t missing,
                                                                uint64_t now_ns);
  // 7. The packets whose timeout (RTO × 2^retries, at most 2 s) has run
  // out, in queue order, their timers restarted. Never gives a packet up.
  // Resending anything resets the congestion window to 2.
  std::vector<std::shared_ptr<const SentPacket>> collect_timeouts(uint64_t now_ns);
  // 9. The next expected receive sequence.
  uint64_t cumulative_ack() const noexcept { return next_expected_; }
  // 10.
  std::optional<uint64_t> highest_acked() const noexcept { return highest_acked_; }
  // 12. The peer received everything below `ack`: those packets leave the
  // queue (the front ones, and such ones among the next 32 entries), one
  // round-trip sample is taken (from the last of them never resent), the
  // congestion window grows once per packet, and recovery ends when `ack`
  // passes its point.
  void on_cumulative_ack(uint64_t ack, uint64_t now_ns);
  // 13. on_cumulative_ack(cumulative), then the packets inside `ranges`
  // leave the queue (with round-trip samples as above); the ranges (the
  // first 16) are kept so that loss reports skip them. Returns how many
  // growth steps the congestion window took: the packets released by the
  // ranges, at most the window rounded up (at least 1). 0 without ranges.
  uint64_t on_selective_ack(uint64_t cumulative, std::span<const AckRange> ranges, uint64_t now_ns);
  // 14. The last `max` gap ranges, highest first.
  std::vector<AckRange> selective_ack_ranges(size_t max) const;
  // 15. Room for one more packet: fewer than W in flight, and fewer than
  // the congestion window.
  bool can_send() const noexcept;
  // 16. W minus the packets in flight, 0 when W or more are.
  std::optional<uint64_t> available_window() const noexcept {
    const uint64_t n = in_flight_.size();
    return n >= window_ ? 0 : window_ - n;
  }
  // 17.
  bool has_unacked() const noexcept { return !in_flight_.empty(); }
  // 18. Next expected 0, no gaps.
  void reset_receive() noexcept {
    next_expected_ = 0;
    count_ = 0;
    ranges_.release();
  }
  // 19. Always present.
  std::optional<uint64_t> receive_position() const noexcept { return next_expected_; }
  // 20. Next expected = `sequence`, no gaps.
  void set_receive_base(uint64_t sequence) noexcept {
    next_expected_ = sequence;
    count_ = 0;
    ranges_.release();
  }
  // 21. Moves next expected up to `sequence` (false when it is not above),
  // then past the gap ranges it reaches; the others stay.
  bool advance_receive_base(uint64_t sequence) noexcept;
  // 22.
  bool has_receive_gaps() const noexcept { return count_ > 0; }
  // 23.
  static constexpr std::string_view mode_name() noexcept { return "reliable"; }
  static constexpr std::string_view name() noexcept { return mode_name(); }

  // True when `sequence` was accepted before (below next_expected or inside
  // a gap range). Changes nothing.
  bool has_received(uint64_t sequence) const noexcept;

  uint64_t next_expected() const noexcept { return next_expected_; }
  uint64_t window() const noexcept { return window_; }
  // Sequences up to next_expected + receive_limit() are accepted.
  uint64_t receive_limit() const noexcept;
  std::vector<AckRange> received_ranges() const {
    if (count_ == 0) return {};
    return {ranges_.begin(), ranges_.begin() + static_cast<ptrdiff_t>(count_)};
  }
  bool ack_due() const noexcept { return ack_due_; }
  size_t in_flight() const noexcept { return in_flight_.size(); }
  const std::deque<InFlightEntry>& in_flight_entries() const noexcept { return in_flight_.entries(); }
  double congestion_window() const noexcept { return cwnd_; }
  double slow_start_threshold() const noexcept { return ssthresh_; }
  std::optional<uint64_t> recovery_point() const noexcept { return recovery_point_; }
  Duration rto() const noexcept { return Duration::from_nanos(rto_ns_); }
  std::optional<Duration> smoothed_rtt() const noexcept {
    return has_rtt_ ? std::optional<Duration>(Duration::from_nanos(srtt_ns_)) : std::nullopt;
  }
  std::optional<Duration> rtt_variance() const noexcept {
    return has_rtt_ ? std::optional<Duration>(Duration::from_nanos(rttvar_ns_)) : std::nullopt;
  }
  // The ranges of the last selective acknowledgement received.
  std::span<const AckRange> sacked_ranges() const noexcept { return {sacked_.data(), sacked_count_}; }

  // Counters.
  uint64_t out_of_order_accepted() const noexcept { return out_of_order_accepted_; }
  uint64_t beyond_window_drops() const noexcept { return beyond_window_drops_; }
  uint64_t range_limit_drops() const noexcept { return range_limit_drops_; }
  // Sequences a loss report asked for that a selective acknowledgement had
  // already covered.
  uint64_t sacked_skips() const noexcept { return sacked_skips_; }
  uint64_t retransmissions() const noexcept { return retransmissions_; }
  uint64_t over_window_sends() const noexcept { return over_window_sends_; }

  // Feeds one round-trip sample (ns) to the estimate and the RTO.
  void update_rtt(uint64_t sample_ns) noexcept;

 private:
  void insert_range(size_t at, AckRange r) noexcept;
  void erase_front_ranges(size_t n) noexcept;
  void erase_range(size_t at) noexcept;
  void grow_congestion_window() noexcept;
  bool in_sacked(uint64_t sequence) const noexcept;

  // Receive side.
  // The received ranges beyond next_expected_ (count_ in use); allocated
  // with the first gap, released when the last one closes.
  OnDemandArray<AckRange, MAX_RECEIVED_RANGES> ranges_;
  size_t count_ = 0;
  uint64_t next_expected_ = 0;
  bool ack_due_ = false;

  // Send side.
  InFlightQueue in_flight_;
  // The latest selective acknowledgement's ranges (sacked_count_ in use).
  OnDemandArray<AckRange, MAX_SELECTIVE_ACK_RANGES> sacked_;
  size_t sacked_count_ = 0;
  std::optional<uint64_t> recovery_point_;
  std::optional<uint64_t> highest_acked_;
  uint64_t rto_ns_ = kInitialRtoNanos;
  uint64_t srtt_ns_ = 0;
  uint64_t rttvar_ns_ = 0;
  bool has_rtt_ = false;
  double cwnd_ = kInitialCongestionWindow;
  double ssthresh_ = std::numeric_limits<double>::max();
  uint64_t window_;

  uint64_t out_of_order_accepted_ = 0;
  uint64_t beyond_window_drops_ = 0;
  uint64_t range_limit_drops_ = 0;
  uint64_t sacked_skips_ = 0;
  uint64_t retransmissions_ = 0;
  uint64_t over_window_sends_ = 0;
};

using ReliabilityMode = std::variant<FireAndForgetMode, ReliableMode>;
using PacketList = std::vector<std::shared_ptr<const SentPacket>>;

// Reliable with `window` packets, or fire-and-forget.
ReliabilityMode make_reliability_mode(bool reliable, uint64_t window);

// ---- the operations on either mode ------------------------------------------------
//
// One free function per operation, so that callers treat every stream
// alike. Those taking `now_ns` read time only through it.

inline bool on_packet_sent(ReliabilityMode& m, std::shared_ptr<const SentPacket> p, uint64_t now_ns) {
  return std::visit([&](auto& x) { return x.on_packet_sent(std::move(p), now_ns); }, m);
}
inline bool on_packet_received(ReliabilityMode& m, uint64_t sequence) noexcept {
  return std::visit([sequence](auto& x) { return x.on_packet_received(sequence); }, m);
}
inline bool is_reliable(const ReliabilityMode& m) noexcept { return std::holds_alternative<ReliableMode>(m); }
inline std::optional<LossReport> loss_report(const ReliabilityMode& m) noexcept {
  return std::visit([](const auto& x) { return x.loss_report(); }, m);
}
inline bool take_ack_due(ReliabilityMode& m) noexcept {
  return std::visit([](auto& x) { return x.take_ack_due(); }, m);
}
inline PacketList on_loss_report(ReliabilityMode& m, uint64_t next_expected, uint64_t missing, uint64_t now_ns) {
  return std::visit([&](auto& x) { return x.on_loss_report(next_expected, missing, now_ns); }, m);
}
inline PacketList collect_timeouts(ReliabilityMode& m, uint64_t now_ns) {
  return std::visit([now_ns](auto& x) { return x.collect_timeouts(now_ns); }, m);
}
inline uint64_t cumulative_ack(const ReliabilityMode& m) noexcept {
  return std::visit([](const auto& x) { return x.cumulative_ack(); }, m);
}
inline std::optional<uint64_t> highest_acked(const ReliabilityMode& m) noexcept {
  return std::visit([](const auto& x) { return x.highest_acked(); }, m);
}
inline void on_cumulative_ack(ReliabilityMode& m, uint64_t ack, uint64_t now_ns) {
  std::visit([&](auto& x) { x.on_cumulative_ack(ack, now_ns); }, m);
}
inline uint64_t on_selective_ack(ReliabilityMode& m, uint64_t cumulative, std::span<const AckRange> ranges,
                                 uint64_t now_ns) {
  return std::visit([&](auto& x) { return x.on_selective_ack(cumulative, ranges, now_ns); }, m);
}
inline std::vector<AckRange> selective_ack_ranges(const ReliabilityMode& m, size_t max) {
  return std::visit([max](const auto& x) { return x.selective_ack_ranges(max); }, m);
}
inline bool can_send(const ReliabilityMode& m) noexcept {
  return std::visit([](const auto& x) { return x.can_send(); }, m);
}
inline std::optional<uint64_t> available_window(const ReliabilityMode& m) noexcept {
  return std::visit([](const auto& x) { return x.available_window(); }, m);
}
inline bool has_unacked(const ReliabilityMode& m) noexcept {
  return std::visit([](const auto& x) { return x.has_unacked(); }, m);
}
inline void reset_receive(ReliabilityMode& m) noexcept {
  std::visit([](auto& x) { x.reset_receive(); }, m);
}
inline std::optional<uint64_t> receive_position(const ReliabilityMode& m) noexcept {
  return std::visit([](const auto& x) { return x.receive_position(); }, m);
}
inline void set_receive_base(ReliabilityMode& m, uint64_t sequence) noexcept {
  std::visit([sequence](auto& x) { x.set_receive_base(sequence); }, m);
}
inline bool advance_receive_base(ReliabilityMode& m, uint64_t sequence) noexcept {
  return std::visit([sequence](auto& x) { return x.advance_receive_base(sequence); }, m);
}
inline bool has_receive_gaps(const ReliabilityMode& m) noexcept {
  return std::visit([](const auto& x) { return x.has_receive_gaps(); }, m);
}
// "fire-and-forget" or "reliable".
inline std::string_view mode_name(const ReliabilityMode& m) noexcept {
  return std::visit([](const auto& x) { return x.mode_name(); }, m);
}

// A reliable mode with `window` packets replacing `m` (a stream switched to
// reliable): its receive base is `base` when given, else where `m` stood
// (0 when nothing arrived). The caller holds the stream's lock.
ReliabilityMode upgraded_to_reliable(const ReliabilityMode& m, uint64_t window, std::optional<uint64_t> base);

// ---- the names the stream-control traffic uses ----------------------------------

// Everything below `ack` arrived at the peer.
inline void on_ack(ReliabilityMode& m, uint64_t ack, uint64_t now_ns) { on_cumulative_ack(m, ack, now_ns); }
// The peer's loss report: the packets to send again.
inline PacketList on_nack(ReliabilityMode& m, uint64_t base, uint64_t missing, uint64_t now_ns) {
  return on_loss_report(m, base, missing, now_ns);
}
// The peer's selective acknowledgement.
inline void on_ack_ranges(ReliabilityMode& m, uint64_t cumulative, std::span<const AckRange> ranges,
                          uint64_t now_ns) {
  on_selective_ack(m, cumulative, ranges, now_ns);
}
// This side's loss report for the peer.
inline std::optional<LossReport> nack_report(const ReliabilityMode& m) noexcept { return loss_report(m); }
// This side's gap ranges for the peer, highest first, at most `limit`.
inline std::vector<AckRange> ack_ranges(const ReliabilityMode& m, size_t limit) {
  return selective_ack_ranges(m, limit);
}
inline PacketList take_due_retransmits(ReliabilityMode& m, uint64_t now_ns) { return collect_timeouts(m, now_ns); }
// The peer reset the stream: receiving starts over.
inline void on_reset(ReliabilityMode& m) noexcept { reset_receive(m); }

// The names the session layer and the link use.
inline bool on_receive(ReliabilityMode& m, uint64_t sequence) noexcept { return on_packet_received(m, sequence); }
// Records a sent packet now (monotonic_nanos()).
void on_send(ReliabilityMode& m, std::shared_ptr<const SentPacket> packet);

}  // namespace zor::wire
