// SwapSlot<T>: one immutable value shared by many readers and replaced
// wholesale by writers. A reader's load() returns its own reference, so a
// value it holds stays valid while writers install new ones. Writers that
// derive the new value from the old use update(), which retries on a race.
//
// The slot is a shared_ptr behind a mutex held only to copy or swap the
// pointer (one reference-count operation); an old value is released after
// the lock is dropped. std::atomic<std::shared_ptr> would be the natural
// type, but libstdc++ 12 releases its internal lock bit with relaxed order
// after load() and after a failed compare-exchange, which is a data race
// (reported by ThreadSanitizer) and unsound on weakly ordered processors.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace zor {

template <class T>
class SwapSlot {
 public:
  using Ptr = std::shared_ptr<const T>;

  SwapSlot() = default;  // holds nullptr
  explicit SwapSlot(Ptr initial) : value_(std::move(initial)) {}
  SwapSlot(const SwapSlot&) = delete;
  SwapSlot& operator=(const SwapSlot&) = delete;

  Ptr load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void store(Ptr v) { exchange(std::move(v)); }
  // Installs `v` and returns the value it replaced.
  Ptr exchange(Ptr v) {
    std::lock_guard lock(mu_);
    value_.swap(v);
    return v;
  }
  // Installs `desired` only if the slot still holds `expected` (the same
  // object); otherwise loads the current value into `expected`.
  bool compare_exchange(Ptr& expected, Ptr desired) {
    Ptr displaced;  // released after unlocking
    std::lock_guard lock(mu_);
    if (value_ == expected) {
      displaced = std::exchange(value_, std::move(desired));
      return true;
    }
    displaced = std::exchange(expected, value_);
    return false;
  }
  // Replaces the value with f(current) atomically with respect to other
  // updates; f may run more than once and must not have side effects.
  // `current` is nullptr when the slot is empty. Returns the installed value.
  template <class F>
  Ptr update(F&& f) {
    Ptr cur = load();
    for (;;) {
      Ptr next = std::make_shared<const T>(f(cur.get()));
      if (compare_exchange(cur, next)) return next;
    }
  }

 private:
  mutable std::mutex mu_;
  Ptr value_;
};

}  // namespace zor
