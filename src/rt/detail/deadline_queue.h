// The deadlines of one runtime's timeouts, in the order they pass.
//
// rt::timeout arms a deadline only for an operation that suspended, and
// takes it back as soon as the operation ends, which is almost always long
// before it passes. A timer per deadline would reprogram the kernel's timer
// twice per timeout; instead one timer per runtime waits for the earliest
// entry of this queue. Taking an entry back leaves that timer alone: it may
// then wake once for nothing, and waits again for what is left.
//
// A plain structure on given instants (no clock, no lock): its owner keeps
// it under a mutex and reads the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace zor::rt::detail {

template <class Payload>
class DeadlineQueue {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  // Identifies an entry; deadlines at the same instant pass in arming order.
  using Key = std::pair<Instant, uint64_t>;

  Key insert(Instant at, Payload p) {
    Key k{at, next_++};
    entries_.emplace(k, std::move(p));
    return k;
  }

  // False when the entry already passed or was taken back.
  bool erase(const Key& k) { return entries_.erase(k) != 0; }

  // Removes and returns, in order, every entry due at `now` (at <= now).
  std::vector<Payload> take_due(Instant now) {
    std::vector<Payload> due;
    auto it = entries_.begin();
    while (it != entries_.end() && it->first.first <= now) {
      due.push_back(std::move(it->second));
      it = entries_.erase(it);
    }
    return due;
  }

  std::optional<Instant> earliest() const {
    if (entries_.empty()) return std::nullopt;
    return entries_.begin()->first.first;
  }
  size_t size() const { return entries_.size(); }

 private:
  std::map<Key, Payload> entries_;
  uint64_t next_ = 0;
};

}  // namespace zor::rt::detail
