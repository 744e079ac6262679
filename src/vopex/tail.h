// The live tail of a Vopex file: a bounded queue from the appending thread
// to one reader (a thread or a task). The file never waits on it: an event
// that finds the queue full ends the tail. One place beyond the bound is
// kept for the tail's terminal item (Lagged or Closed), so a tail that ends
// always says why, never silently.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "rt/sync.h"
#include "rt/task.h"
#include "vopex/error.h"
#include "vopex/segment.h"

namespace zor::vopex {

using TailItem = std::variant<VopexEvent, VopexError>;

namespace detail {
struct TailQueue {
  explicit TailQueue(uint64_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mu;
  std::condition_variable cv;
  rt::Notify notify;
  std::deque<TailItem> items;  // guarded by mu
  uint64_t capacity;
  uint64_t events = 0;         // events queued, guarded by mu
  bool terminal = false;       // guarded by mu: the terminal item was queued
  bool sender_done = false;    // guarded by mu
  bool reader_gone = false;    // guarded by mu
};
}  // namespace detail

// The file's end of a tail. Ends the tail when destroyed.
class TailSender {
 public:
  enum class Push { Accepted, Full, ReaderGone };
  explicit TailSender(std::shared_ptr<detail::TailQueue> q) : q_(std::move(q)) {}
  TailSender(TailSender&&) noexcept = default;
  TailSender& operator=(TailSender&& o) noexcept;
  ~TailSender() { finish(std::nullopt); }

  Push try_push(const VopexEvent& e);
  // Queues `terminal` in the reserved place (when given) and ends the tail.
  void finish(std::optional<VopexError> terminal);

 private:
  std::shared_ptr<detail::TailQueue> q_;
};

// The reader's end: events in sequence order, then at most one error, then
// the end (none).
class TailReader {
 public:
  explicit TailReader(std::shared_ptr<detail::TailQueue> q) : q_(std::move(q)) {}
  TailReader(TailReader&&) noexcept = default;
  TailReader& operator=(TailReader&&) noexcept = default;
  ~TailReader();

  // Blocks the calling thread until an item or the end.
  std::optional<TailItem> next();
  // Without waiting: an item, or none with `ended` telling whether the tail
  // is over.
  std::optional<TailItem> try_next(bool& ended);
  // Waits as a task.
  rt::Task<std::optional<TailItem>> next_async();
  // The notifier every push and the end of this tail wake (notify_waiters);
  // others may wake it too, to make the reader look again.
  rt::Notify notifier() const { return q_->notify; }

 private:
  std::shared_ptr<detail::TailQueue> q_;
};

// A tail that refused at once: `e` then the end.
TailReader refused_tail(VopexError e);

}  // namespace zor::vopex
