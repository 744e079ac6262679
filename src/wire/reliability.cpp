#include "wire/reliability.h"

#include <algorithm>

namespace zor::wire {

bool FireAndForgetMode::on_receive(uint64_t sequence) noexcept {
  arrived_ = true;
  if (sequence == next_expected_) ++next_expected_;
  return true;
}

uint64_t ReliableMode::receive_limit() const noexcept { return std::min(std::max(window_, kMinWindow), kMaxWindow); }

void ReliableMode::insert_range(size_t at, Range r) noexcept {
  std::move_backward(ranges_.begin() + static_cast<ptrdiff_t>(at), ranges_.begin() + static_cast<ptrdiff_t>(count_),
                     ranges_.begin() + static_cast<ptrdiff_t>(count_ + 1));
  ranges_[at] = r;
  ++count_;
}

void ReliableMode::erase_range(size_t at) noexcept {
  std::move(ranges_.begin() + static_cast<ptrdiff_t>(at + 1), ranges_.begin() + static_cast<ptrdiff_t>(count_),
            ranges_.begin() + static_cast<ptrdiff_t>(at));
  --count_;
}

bool ReliableMode::on_receive(uint64_t s) noexcept {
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
      std::upper_bound(first, last, s, [](uint64_t v, const Range& r) { return v < r.start; }) - first);
  if (g > 0) {
    Range& below = ranges_[g - 1];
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
  insert_range(g, Range{s, s + 1});
  ++out_of_order_accepted_;
  ack_pending_ = true;
  return true;
}

std::optional<AckInfo> ReliableMode::build_ack() const noexcept {
  if (count_ == 0) return std::nullopt;
  const uint64_t n = next_expected_;
  const uint64_t highest = ranges_[count_ - 1].end - 1;
  // Bits stand for n + 1 .. n + 64; those above the highest received
  // sequence stay clear unless a range reaches past n + 64.
  const uint64_t covered = highest - n >= 64 ? 64 : highest - n;  // highest > n always
  uint64_t missing = covered == 64 ? ~uint64_t{0} : (uint64_t{1} << covered) - 1;
  for (size_t i = 0; i < count_; ++i) {
    const Range& r = ranges_[i];
    const uint64_t lo = r.start - n - 1;  // bit of r.start
    if (lo >= 64) break;
    const uint64_t hi = std::min<uint64_t>(r.end - n - 1, 64);  // one past the bit of r.end - 1
    const uint64_t width = hi - lo;
    const uint64_t mask = (width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1) << lo;
    missing &= ~mask;
  }
  return AckInfo{n, missing};
}

void ReliableMode::on_send(std::shared_ptr<const SentPacket> packet) {
  if (retransmit_queue_.size() >= receive_limit()) retransmit_queue_.pop_front();
  retransmit_queue_.push_back(std::move(packet));
}

bool ReliableMode::has_received(uint64_t s) const noexcept {
  if (s < next_expected_) return true;
  for (size_t i = 0; i < count_; ++i)
    if (s >= ranges_[i].start && s < ranges_[i].end) return true;
  return false;
}

ReliabilityMode make_reliability_mode(bool reliable, uint64_t window) {
  if (reliable) return ReliabilityMode(std::in_place_type<ReliableMode>, window);
  return ReliabilityMode(std::in_place_type<FireAndForgetMode>);
}

}  // namespace zor::wire
