#include "wire/reliability.h"
#include "base/saturating.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/endian.h"

namespace zor::wire {

namespace {

uint64_t clamp_u64(unsigned __int128 v) noexcept { return v > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(v); }

uint64_t elapsed_since(uint64_t then_ns, uint64_t now_ns) noexcept { return now_ns > then_ns ? now_ns - then_ns : 0; }

}  // namespace

std::shared_ptr<const SentPacket> make_sent_packet(uint64_t stream_id, uint64_t sequence,
                                                   std::span<const Bytes> events, uint8_t flags,
                                                   uint16_t channel_hint, uint64_t aux_id) {
  return std::make_shared<const SentPacket>(
      SentPacket{std::vector<Bytes>(events.begin(), events.end()), sequence, stream_id, flags, channel_hint, aux_id});
}

// ---- selective acknowledgement event -------------------------------------------

Bytes encode_selective_ack(uint64_t stream_id, uint64_t next_expected, std::span<const AckRange> ranges) {
  const size_t n = std::min(ranges.size(), MAX_SELECTIVE_ACK_RANGES);
  std::vector<uint8_t> out(SELECTIVE_ACK_HEADER_SIZE + SELECTIVE_ACK_RANGE_SIZE * n);
  store_le<uint64_t>(out.data(), stream_id);
  store_le<uint64_t>(out.data() + 8, next_expected);
  for (size_t i = 0; i < n; ++i) {
    uint8_t* p = out.data() + SELECTIVE_ACK_HEADER_SIZE + SELECTIVE_ACK_RANGE_SIZE * i;
    store_le<uint64_t>(p, ranges[i].start);
    store_le<uint64_t>(p + 8, ranges[i].end);
  }
  return Bytes::from_vector(std::move(out));
}

std::optional<SelectiveAck> decode_selective_ack(std::span<const uint8_t> event) noexcept {
  if (event.size() < SELECTIVE_ACK_MIN_SIZE || event.size() > SELECTIVE_ACK_MAX_SIZE) return std::nullopt;
  if ((event.size() - SELECTIVE_ACK_HEADER_SIZE) % SELECTIVE_ACK_RANGE_SIZE != 0) return std::nullopt;
  SelectiveAck out;
  out.stream_id = load_le<uint64_t>(event.data());
  out.cumulative = load_le<uint64_t>(event.data() + 8);
  const size_t n = (event.size() - SELECTIVE_ACK_HEADER_SIZE) / SELECTIVE_ACK_RANGE_SIZE;  // 1..16
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = event.data() + SELECTIVE_ACK_HEADER_SIZE + SELECTIVE_ACK_RANGE_SIZE * i;
    const AckRange r{load_le<uint64_t>(p), load_le<uint64_t>(p + 8)};
    if (r.start >= r.end || r.start <= out.cumulative) return std::nullopt;
    // Highest first, disjoint and not touching the range before.
    if (i > 0 && r.end >= out.range_storage[i - 1].start) return std::nullopt;
    out.range_storage[i] = r;
  }
  out.range_count = n;
  return out;
}

// ---- fire-and-forget ----------------------------------------------------------------

bool FireAndForgetMode::on_packet_received(uint64_t sequence) noexcept {
  arrived_ = true;
  if (sequence == next_expected_) ++next_expected_;
  return true;
}

// ---- reliable: receive side -----------------------------------------------------------

uint64_t ReliableMode::receive_limit() const noexcept { return std::min(std::max(window_, kMinWindow), kMaxWindow); }

void ReliableMode::insert_range(size_t at, AckRange r) noexcept {
  (void)ranges_.ensure();
  std::move_backward(ranges_.begin() + static_cast<ptrdiff_t>(at), ranges_.begin() + static_cast<ptrdiff_t>(count_),
                     ranges_.begin() + static_cast<ptrdiff_t>(count_ + 1));
  ranges_[at] = r;
  ++count_;
}

void ReliableMode::erase_range(size_t at) noexcept {
  std::move(ranges_.begin() + static_cast<ptrdiff_t>(at + 1), ranges_.begin() + static_cast<ptrdiff_t>(count_),
            ranges_.begin() + static_cast<ptrdiff_t>(at));
  if (--count_ == 0) ranges_.release();
}

void ReliableMode::erase_front_ranges(size_t n) noexcept {
  std::move(ranges_.begin() + static_cast<ptrdiff_t>(n), ranges_.begin() + static_cast<ptrdiff_t>(count_),
            ranges_.begin());
  count_ -= n;
  if (count_ == 0) ranges_.release();
}

bool ReliableMode::on_packet_received(uint64_t s) noexcept {
  const uint64_t n = next_expected_;
  if (s < n) return false;  // delivered already
  if (s == n) {
    next_expected_ = s + 1;
    if (count_ > 0 && ranges_[0].start == s + 1) {
      next_expected_ = ranges_[0].end;
      erase_range(0);
    }
    return true;
  }
  if (s - n > receive_limit()) {
    ++beyond_window_drops_;
    return false;
  }
  // g = number of ranges starting at or below s.
  const auto first = ranges_.begin();
  const auto last = first + static_cast<ptrdiff_t>(count_);
  const size_t g = static_cast<size_t>(
      std::upper_bound(first, last, s, [](uint64_t v, const AckRange& r) { return v < r.start; }) - first);
  if (g > 0) {
    AckRange& below = ranges_[g - 1];
    if (s < below.end) return false;  // duplicate
    if (s == below.end) {
      below.end = s + 1;
      if (g < count_ && ranges_[g].start == s + 1) {
        below.end = ranges_[g].end;
        erase_range(g);
      }
      ++out_of_order_accepted_;
      return true;
    }
  }
  if (g < count_ && ranges_[g].start == s + 1) {
    ranges_[g].start = s;
    ++out_of_order_accepted_;
    return true;
  }
  if (count_ == MAX_RECEIVED_RANGES) {
    ++range_limit_drops_;
    return false;
  }
  insert_range(g, AckRange{s, s + 1});
  ++out_of_order_accepted_;
  ack_due_ = true;
  return true;
}

bool ReliableMode::has_received(uint64_t s) const noexcept {
  if (s < next_expected_) return true;
  for (size_t i = 0; i < count_; ++i)
    if (s >= ranges_[i].start && s < ranges_[i].end) return true;
  return false;
}

std::optional<LossReport> ReliableMode::loss_report() const noexcept {
  if (count_ == 0) return std::nullopt;
  const uint64_t n = next_expected_;
  // Bit i stands for n + 1 + i, i = 0..63. Ranges all start above n.
  uint64_t received = 0;
  bool beyond = false;  // some sequence above n + 64 is held
  for (size_t i = 0; i < count_; ++i) {
    const AckRange& r = ranges_[i];
    const uint64_t lo = r.start - n - 1;  // bit of r.start
    if (lo >= 64) {
      beyond = true;
      break;
    }
    const uint64_t hi = r.end - n - 1;  // one past the bit of r.end - 1
    if (hi > 64) beyond = true;
    const uint64_t top = std::min<uint64_t>(hi, 64);
    const uint64_t width = top - lo;
    received |= (width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1) << lo;
  }
  if (received == 0) return LossReport{n, ~uint64_t{0}};
  if (beyond) return LossReport{n, ~received};
  // Nothing above the highest received sequence is reported missing.
  const int h = 63 - std::countl_zero(received);
  const uint64_t upto = h == 63 ? ~uint64_t{0} : (uint64_t{1} << (h + 1)) - 1;
  return LossReport{n, ~received & upto};
}

std::vector<AckRange> ReliableMode::selective_ack_ranges(size_t max) const {
  const size_t n = std::min(max, count_);
  std::vector<AckRange> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(ranges_[count_ - 1 - i]);
  return out;
}

bool ReliableMode::advance_receive_base(uint64_t sequence) noexcept {
  if (sequence <= next_expected_) return false;
  next_expected_ = sequence;
  size_t i = 0;
  for (; i < count_; ++i) {
    const AckRange& r = ranges_[i];
    if (r.end <= next_expected_) continue;
    if (r.start <= next_expected_) {
      next_expected_ = r.end;
      continue;
    }
    break;
  }
  erase_front_ranges(i);
  return true;
}

// ---- reliable: send side -----------------------------------------------------------------

bool ReliableMode::on_packet_sent(std::shared_ptr<const SentPacket> packet, uint64_t now_ns) {
  const bool within = in_flight_.size() < window_;
  if (!within) ++over_window_sends_;
  in_flight_.push_back(InFlightEntry{now_ns, std::move(packet), 0});
  return within;
}

bool ReliableMode::can_send() const noexcept {
  const uint64_t n = in_flight_.size();
  return n < window_ && static_cast<double>(n) < cwnd_;
}

void ReliableMode::grow_congestion_window() noexcept {
  if (cwnd_ < ssthresh_)
    cwnd_ += 1.0;
  else
    cwnd_ += 1.0 / cwnd_;
  cwnd_ = std::min(cwnd_, static_cast<double>(window_));
}

void ReliableMode::update_rtt(uint64_t r) noexcept {
  using u128 = unsigned __int128;
  if (!has_rtt_) {
    srtt_ns_ = r;
    rttvar_ns_ = r / 2;
    has_rtt_ = true;
  } else {
    const uint64_t diff = srtt_ns_ > r ? srtt_ns_ - r : r - srtt_ns_;
    rttvar_ns_ = clamp_u64((u128{3} * rttvar_ns_ + diff) / 4);
    srtt_ns_ = clamp_u64((u128{7} * srtt_ns_ + r) / 8);
  }
  const uint64_t rto = clamp_u64(u128{srtt_ns_} + u128{4} * rttvar_ns_);
  rto_ns_ = std::clamp(rto, kMinRtoNanos, kMaxRtoNanos);
}

void ReliableMode::on_cumulative_ack(uint64_t ack, uint64_t now_ns) {
  highest_acked_ = std::max(highest_acked_.value_or(0), ack);
  std::optional<uint64_t> sample;
  size_t removed = 0;
  const auto take = [&](const InFlightEntry& e) {
    if (e.retries == 0) sample = elapsed_since(e.sent_at_ns, now_ns);
    ++removed;
  };
  while (!in_flight_.empty() && in_flight_.front().packet->sequence < ack) {
    take(in_flight_.front());
    in_flight_.pop_front();
  }
  // Packets sent out of sequence order: acknowledged ones among the next
  // entries behind the first one still outstanding (bounded look-ahead).
  const size_t span = std::min(in_flight_.size(), kAckLookAhead + 1);
  size_t w = 1;
  for (size_t i = 1; i < span; ++i) {
    if (in_flight_[i].packet->sequence < ack) {
      take(in_flight_[i]);
      continue;
    }
    if (w != i) in_flight_[w] = std::move(in_flight_[i]);
    ++w;
  }
  if (span > 1 && w < span)
    in_flight_.erase(in_flight_.begin() + static_cast<ptrdiff_t>(w), in_flight_.begin() + static_cast<ptrdiff_t>(span));
  in_flight_.release_if_empty();
  if (sample) update_rtt(*sample);
  for (size_t i = 0; i < removed; ++i) grow_congestion_window();
  if (recovery_point_ && *recovery_point_ < ack) recovery_point_.reset();
}

uint64_t ReliableMode::on_selective_ack(uint64_t cumulative, std::span<const AckRange> ranges, uint64_t now_ns) {
  on_cumulative_ack(cumulative, now_ns);
  if (ranges.empty()) return 0;
  sacked_count_ = std::min(ranges.size(), MAX_SELECTIVE_ACK_RANGES);
  std::copy_n(ranges.begin(), sacked_count_, sacked_.ensure());

  std::optional<uint64_t> sample;
  uint64_t removed = 0;
  const auto covered = [&](uint64_t s) {
    return std::any_of(ranges.begin(), ranges.end(), [s](const AckRange& r) { return s >= r.start && s < r.end; });
  };
  const auto kept_end = std::remove_if(in_flight_.begin(), in_flight_.end(), [&](const InFlightEntry& e) {
    if (!covered(e.packet->sequence)) return false;
    if (e.retries == 0) sample = elapsed_since(e.sent_at_ns, now_ns);
    ++removed;
    return true;
  });
  in_flight_.erase(kept_end, in_flight_.end());
  in_flight_.release_if_empty();
  if (sample) update_rtt(*sample);
  const uint64_t cap = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(cwnd_)));
  const uint64_t steps = std::min(removed, cap);
  for (uint64_t i = 0; i < steps; ++i) grow_congestion_window();
  return steps;
}

bool ReliableMode::in_sacked(uint64_t s) const noexcept {
  for (size_t i = 0; i < sacked_count_; ++i)
    if (s >= sacked_[i].start && s < sacked_[i].end) return true;
  return false;
}

std::vector<std::shared_ptr<const SentPacket>> ReliableMode::on_loss_report(uint64_t n, uint64_t missing,
                                                                            uint64_t now_ns) {
  std::vector<std::shared_ptr<const SentPacket>> out;
  if (recovery_point_ && *recovery_point_ >= n) return out;
  recovery_point_ = n;
  // One pass over the queue finds, for each offset d = sequence - n in
  // 0..64, the first entry with retries left: the work per report is the
  // queue's length whatever the mask says.
  constexpr size_t kSlots = 65;
  constexpr size_t kNone = SIZE_MAX;
  std::array<size_t, kSlots> first{};
  first.fill(kNone);
  for (size_t i = 0; i < in_flight_.size(); ++i) {
    const InFlightEntry& e = in_flight_[i];
    const uint64_t s = e.packet->sequence;
    if (s < n || s - n >= kSlots || e.retries >= kMaxRetransmissions) continue;
    if (first[s - n] == kNone) first[s - n] = i;
  }
  const auto resend = [&](uint64_t s) {
    if (in_sacked(s)) {
      ++sacked_skips_;
      return;
    }
    if (s < n || s - n >= kSlots) return;
    size_t& slot = first[s - n];
    if (slot == kNone) return;
    InFlightEntry& e = in_flight_[slot];
    slot = kNone;  // a saturated candidate repeated is served once
    ++e.retries;
    e.sent_at_ns = now_ns;
    ++retransmissions_;
    out.push_back(e.packet);
  };
  resend(n);
  for (uint64_t i = 0; i < 64; ++i)
    if ((missing >> i) & 1) resend(saturating_add(n, 1 + i));
  if (!out.empty()) {
    cwnd_ = std::max(cwnd_ * 0.5, kMinCongestionWindow);
    ssthresh_ = cwnd_;
  }
  return out;
}

std::vector<std::shared_ptr<const SentPacket>> ReliableMode::collect_timeouts(uint64_t now_ns) {
  std::vector<std::shared_ptr<const SentPacket>> out;
  for (InFlightEntry& e : in_flight_) {
    const uint64_t timeout =
        std::min(rto_ns_ << std::min<uint32_t>(e.retries, kMaxBackoffExponent), kMaxRtoNanos);  // rto ≤ 2 s: no overflow
    if (elapsed_since(e.sent_at_ns, now_ns) <= timeout) continue;
    // The count only sets the backoff (and bars further loss-report
    // resends): it saturates, the packet stays until acknowledged.
    if (e.retries < UINT8_MAX) ++e.retries;
    e.sent_at_ns = now_ns;
    ++retransmissions_;
    out.push_back(e.packet);
  }
  if (!out.empty()) {
    ssthresh_ = std::max(cwnd_ * 0.5, kMinCongestionWindow);
    cwnd_ = kMinCongestionWindow;
  }
  return out;
}

// ---- the variant ------------------------------------------------------------------

ReliabilityMode make_reliability_mode(bool reliable, uint64_t window) {
  if (reliable) return ReliabilityMode(std::in_place_type<ReliableMode>, window);
  return ReliabilityMode(std::in_place_type<FireAndForgetMode>);
}

ReliabilityMode upgraded_to_reliable(const ReliabilityMode& m, uint64_t window, std::optional<uint64_t> base) {
  const uint64_t b = base ? *base : receive_position(m).value_or(0);
  ReliabilityMode out(std::in_place_type<ReliableMode>, window);
  std::get<ReliableMode>(out).set_receive_base(b);
  return out;
}

void on_send(ReliabilityMode& m, std::shared_ptr<const SentPacket> packet) {
  on_packet_sent(m, std::move(packet), monotonic_nanos());
}

}  // namespace zor::wire
