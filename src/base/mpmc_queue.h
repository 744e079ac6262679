// MpmcQueue<T>: a bounded lock-free queue for many producers and many
// consumers (Dmitry Vyukov's stamped-slot design).
//
// Shape: a ring of 2^k cells, each with a sequence stamp. A cell at ring
// position p is free for the producer holding ticket t when stamp == t, and
// full for the consumer holding ticket t when stamp == t + 1. A producer or
// consumer claims its ticket with a CAS on the shared counter, then publishes
// with a release store of the stamp; a consumer frees the cell by stamping it
// t + capacity, the next lap's producer ticket. Neither side ever blocks: a
// full queue fails try_push, an empty one fails try_pop.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace zor {

template <class T>
class MpmcQueue {
  // A throwing move after a slot is claimed would leave the cell stamped
  // "claimed" forever and wedge every later consumer on it.
  static_assert(std::is_nothrow_move_constructible_v<T>, "MpmcQueue needs a noexcept move");

 public:
  // Capacity is rounded up to a power of two (at least 1).
  explicit MpmcQueue(size_t capacity) {
    size_t cap = 1;
    while (cap < capacity) cap <<= 1;
    mask_ = cap - 1;
    cells_ = std::make_unique<Cell[]>(cap);
    for (size_t i = 0; i < cap; ++i) cells_[i].stamp.store(i, std::memory_order_relaxed);
  }
  MpmcQueue(const MpmcQueue&) = delete;
  MpmcQueue& operator=(const MpmcQueue&) = delete;
  ~MpmcQueue() {
    while (try_pop()) {
    }
  }

  size_t capacity() const { return mask_ + 1; }
  // A snapshot; exact only when no push or pop is in flight.
  size_t size_approx() const {
    const size_t tail = enqueue_pos_.load(std::memory_order_relaxed);
    const size_t head = dequeue_pos_.load(std::memory_order_relaxed);
    return tail >= head ? tail - head : 0;
  }

  // Moves `item` in and returns true, or returns false when the queue is
  // full and leaves `item` untouched.
  bool try_push(T&& item) { return emplace(std::move(item)); }
  bool try_push(const T& item) {
    T copy(item);  // a copy may throw, so it is made before a slot is claimed
    return emplace(std::move(copy));
  }

  std::optional<T> try_pop() {
    size_t pos = dequeue_pos_.load(std::memory_order_relaxed);
    Cell* cell;
    for (;;) {
      cell = &cells_[pos & mask_];
      const size_t stamp = cell->stamp.load(std::memory_order_acquire);
      const intptr_t diff = static_cast<intptr_t>(stamp) - static_cast<intptr_t>(pos + 1);
      if (diff == 0) {
        if (dequeue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        return std::nullopt;  // empty
      } else {
        pos = dequeue_pos_.load(std::memory_order_relaxed);
      }
    }
    T* slot = std::launder(reinterpret_cast<T*>(cell->storage));
    std::optional<T> out(std::move(*slot));
    slot->~T();
    cell->stamp.store(pos + mask_ + 1, std::memory_order_release);
    return out;
  }

 private:
  struct Cell {
    std::atomic<size_t> stamp{0};
    alignas(T) unsigned char storage[sizeof(T)];
  };
  static constexpr size_t kCacheLine = 64;

  bool emplace(T&& item) {
    size_t pos = enqueue_pos_.load(std::memory_order_relaxed);
    Cell* cell;
    for (;;) {
      cell = &cells_[pos & mask_];
      const size_t stamp = cell->stamp.load(std::memory_order_acquire);
      const intptr_t diff = static_cast<intptr_t>(stamp) - static_cast<intptr_t>(pos);
      if (diff == 0) {
        if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        return false;  // full
      } else {
        pos = enqueue_pos_.load(std::memory_order_relaxed);
      }
    }
    ::new (static_cast<void*>(cell->storage)) T(std::move(item));
    cell->stamp.store(pos + 1, std::memory_order_release);
    return true;
  }

  std::unique_ptr<Cell[]> cells_;
  size_t mask_ = 0;
  alignas(kCacheLine) std::atomic<size_t> enqueue_pos_{0};
  alignas(kCacheLine) std::atomic<size_t> dequeue_pos_{0};
};

}  // namespace zor
