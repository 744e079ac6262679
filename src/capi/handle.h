// The life of a C handle. A handle is a library-owned block that the host
// holds by address. Calls "lease" it (raise its in-use count, then check its
// closed flag); closing sets the flag first and then waits for the count to
// reach zero. Both sides use sequentially consistent atomics in that order,
// so either a caller sees the flag and backs out, or the closer sees the
// caller's increment and waits for it. No lock is taken on the handle.
//
// Blocks are never released: after a close the block keeps its control
// fields (only its contents are dropped), so a late call reads "closed"
// instead of freed memory. One block stays allocated per handle ever made.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>
#include <utility>

namespace zor::capi {

// The in-use count and the closing flag shared by every handle kind.
struct HandleControl {
  std::atomic<uint32_t> in_use{0};
  std::atomic<uint8_t> closing{0};
};

// One call's hold on a handle. Moving transfers the hold; the destructor
// lowers the in-use count.
class Lease {
 public:
  Lease() = default;
  explicit Lease(HandleControl* ctl) noexcept : ctl_(ctl) {}
  Lease(Lease&& o) noexcept : ctl_(std::exchange(o.ctl_, nullptr)) {}
  Lease& operator=(Lease&& o) noexcept {
    if (this != &o) {
      release();
      ctl_ = std::exchange(o.ctl_, nullptr);
    }
    return *this;
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { release(); }

  explicit operator bool() const noexcept { return ctl_ != nullptr; }

 private:
  void release() noexcept {
    if (ctl_) ctl_->in_use.fetch_sub(1, std::memory_order_seq_cst);
    ctl_ = nullptr;
  }
  HandleControl* ctl_ = nullptr;
};

// Raises the in-use count and checks the closing flag (and `extra_closed`,
// a second flag that also refuses calls, when given). An empty lease means
// the handle is closed; the count is already lowered again.
Lease lease(HandleControl& ctl, const std::atomic<uint8_t>* extra_closed = nullptr) noexcept;

// How long a close waits for calls in flight, and the step between looks.
inline constexpr std::chrono::milliseconds kDrainDeadline{5000};
inline constexpr std::chrono::milliseconds kDrainStep{1};

// Waits, yielding and sleeping kDrainStep between looks, until `done()`
// holds or `deadline` has passed on the monotonic clock. True when done.
template <class Done>
bool wait_steps(Done done, std::chrono::milliseconds deadline = kDrainDeadline) noexcept;

// Sets the closing flag; true when this call set it (it was clear before).
// From then on every new lease is refused.
bool mark_closing(HandleControl& ctl) noexcept;

// Waits up to kDrainDeadline for the in-use count to reach zero. True when
// it did.
bool drain(HandleControl& ctl) noexcept;

// Keeps every handle block reachable for the life of the process (they are
// never freed by design; this also keeps leak checkers quiet about them).
void retain_forever(void* block) noexcept;

// Allocates a never-released block of T with T's alignment.
template <class T, class... Args>
T* make_block(Args&&... args) {
  void* mem = ::operator new(sizeof(T), std::align_val_t{alignof(T)});
  T* block;
  try {
    block = new (mem) T(std::forward<Args>(args)...);
  } catch (...) {
    ::operator delete(mem, std::align_val_t{alignof(T)});
    throw;
  }
  retain_forever(block);
  return block;
}

// ---- implementation --------------------------------------------------------

void yield_and_sleep_step() noexcept;

template <class Done>
bool wait_steps(Done done, std::chrono::milliseconds deadline) noexcept {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    yield_and_sleep_step();
  }
  return true;
}

}  // namespace zor::capi
