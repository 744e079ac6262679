// Sleeping, timeouts and rescheduling.
//
// Durations saturate: Duration::max() (or any span past the clock's range)
// sleeps until cancelled. Every wait here is cancellable.
//
// Deadlines (rt::timeout) cost nothing until the operation suspends. Most
// timed operations on hot paths are ready (an item buffered, a permit
// stored), so a deadline is paid for only when it can matter:
// - A TryTask (rt/try_task.h: mpsc and oneshot receives, Notify, semaphore
//   acquires) is first attempted without running its task: a ready result
//   is returned from timeout's own frame, nothing else started.
// - Any other task, or a TryTask that would wait, is started at once, inline
//   on the caller's strand, as a thread of execution of its own (the
//   machinery co_spawn uses, without its posts): it has its own
//   cancellation signal, living in its own frame, so that the deadline can
//   cancel it apart from the caller. If it ends without suspending, its
//   outcome is returned: no timer, no shared state, no post.
// - Only once it has suspended is the race set up: a shared state the
//   child's frame then reports to, the deadline in the runtime's deadline
//   queue (rt/detail/deadline_queue.h: one timer per runtime waits for the
//   earliest deadline, so arming and taking back a deadline does not touch
//   the kernel's timer), and the caller parked on the state. The strand
//   keeps the suspended child from resuming until that is done.
// On expiry the child's signal is emitted on the strand: the child's thread
// of execution is then cancelled for good, so an operation that swallows the
// abort is aborted again at its next wait. A cancelled caller forwards the
// cancellation the same way and waits for the child's end. A caller that is
// not on a strand (no rt task is one) gets the child spawned on a new strand
// instead, the race again set up only if it suspends.
#pragma once

#include "base/duration.h"
#include "base/error.h"
#include "rt/detail/wait.h"
#include "rt/task.h"
#include "rt/try_task.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/version.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace zor::rt {

Task<void> sleep(std::chrono::nanoseconds d);
Task<void> sleep(Duration d);
Task<void> sleep_until(std::chrono::steady_clock::time_point deadline);

// Reschedules the calling coroutine behind the work already queued on its
// executor.
Task<void> yield_now();

// The deadline passed before the operation finished.
struct Elapsed {
  const char* display() const { return "deadline has elapsed"; }
};

template <class T>
using TimeoutResult = std::conditional_t<std::is_void_v<T>, Result<void, Elapsed>, Result<T, Elapsed>>;

namespace detail {

// What the timed operation ended with: its value, or what it threw.
template <class T>
struct Outcome {
  std::optional<typename TryTask<T>::Value> value;
  std::exception_ptr error;
};

// The state of a timeout whose operation suspended, shared by the waiting
// caller, the operation (the child) and the timer, which all run on `ex`.
class RaceState : public std::enable_shared_from_this<RaceState> {
 public:
  virtual ~RaceState() = default;

  // The waiting parent was cancelled: pass it on to the child, which then
  // ends (aborted, or with its result) and wakes the parent.
  void forward_cancel(boost::asio::cancellation_type type);
  // Called by the child when it ended.
  void mark_done();

  std::mutex mu;
  bool done = false;  // guarded by mu
  WaitQueue<Unit> waiters;
  std::atomic<bool> timer_fired{false};
  std::atomic<bool> parent_cancelled{false};
  boost::asio::any_io_executor ex;
  // The child's cancellation signal while the child may still use it; read,
  // emitted and cleared only on `ex`.
  boost::asio::cancellation_signal* child_signal = nullptr;
  // The signal of a child spawned on a strand of its own.
  boost::asio::cancellation_signal own_signal;
  // Where the deadline waits: the runtime's deadline queue (an opaque
  // service of its io_context, with the entry's key), or else `timer`, a
  // steady_timer used only on `ex`. Set when armed, before anything else
  // can see the race.
  void* deadline_queue = nullptr;
  std::pair<std::chrono::steady_clock::time_point, uint64_t> deadline_key{};
  std::shared_ptr<void> timer;
};

template <class T>
class TimeoutState final : public RaceState {
 public:
  Outcome<T> outcome;  // guarded by mu
};

// True for the executors that serialise what runs on them (the strands every
// rt task runs on).
bool is_strand(const boost::asio::any_io_executor& ex);

// The caller's strand when it runs on one, otherwise a new strand on the same
// context, so that coroutines racing for the caller and the cancellation
// signals between them stay serialized.
boost::asio::any_io_executor serial_executor(const boost::asio::any_io_executor& caller);

// Arms the deadline `d` from now: when it passes, the child's signal is
// emitted on `st->ex`. On an io_context the deadline joins the context's
// deadline queue (rt/detail/deadline_queue.h), where one timer serves every
// timeout; elsewhere it gets a timer of its own. Counted in deadlines_armed().
void arm_deadline(const std::shared_ptr<RaceState>& st, std::chrono::nanoseconds d);
// Takes the deadline back; `on_ex` when the caller runs on `st->ex`.
void end_race(const std::shared_ptr<RaceState>& st, bool on_ex);
// Deadlines armed by rt::timeout since the process started (for tests: an
// operation that completes without suspending arms none).
uint64_t deadlines_armed();

// Test seam. While a hook is installed, a deadline is not put on a timer but
// handed to the hook, and passes only when its fire() is called.
class DeadlineHandle {
 public:
  explicit DeadlineHandle(std::weak_ptr<RaceState> st) : st_(std::move(st)) {}
  // Does what the timer does when the deadline passes, posted to the race's
  // strand (behind what is already queued there). Nothing once the timeout
  // has returned.
  void fire() const;

 private:
  std::weak_ptr<RaceState> st_;
};
// An empty hook puts deadlines on timers again. Install it while no timeout
// is arming a deadline.
void set_deadline_hook(std::function<void(DeadlineHandle)> hook);
bool is_operation_aborted(const std::exception_ptr& e);

template <class T>
TimeoutResult<T> timeout_result(Outcome<T>& out, bool elapsed) {
  if (out.value) {
    if constexpr (std::is_void_v<T>) {
      return TimeoutResult<T>{};
    } else {
      return TimeoutResult<T>(std::move(*out.value));
    }
  }
  // Taken out, so that only the caller's thread owns what it rethrows: the
  // shared state may go on another thread.
  std::exception_ptr error = std::move(out.error);
  if (elapsed && is_operation_aborted(error)) return Err(Elapsed{});
  std::rethrow_exception(error);
}

// ---- the operation run inline, in a thread of execution of its own ----

template <class T>
class ChildLink;

// The caller's side of an operation started inline: lives in the caller's
// frame and is only used while the operation has not suspended.
template <class T>
struct InlineRace {
  Outcome<T> outcome;
  bool done = false;
  ChildLink<T>* child = nullptr;  // the link in the child's frame
};

// The child's side: a parameter of the child's coroutine, so its copy lives
// in the child's frame, exactly as long as the child. It owns the signal that
// cancels the child and learns, if the child suspends, where its outcome goes.
template <class T>
class ChildLink {
 public:
  explicit ChildLink(InlineRace<T>* race) noexcept : race_(race) {}
  // The copy made in the child's frame tells the caller where it lives.
  ChildLink(ChildLink&& o) noexcept : race_(o.race_) { race_->child = this; }
  ChildLink(const ChildLink&) = delete;
  ChildLink& operator=(const ChildLink&) = delete;

  // Runs on the caller's strand, like all of the child.
  void finish(Outcome<T>&& out) {
    if (!shared) {
      // Ended before suspending: the caller is still inside launch_inline.
      race_->outcome = std::move(out);
      race_->done = true;
      return;
    }
    shared->child_signal = nullptr;
    {
      std::lock_guard<std::mutex> lk(shared->mu);
      shared->outcome = std::move(out);
    }
    shared->mark_done();
  }

  boost::asio::cancellation_signal signal;
  // Set by the caller once the child has suspended; from then on the
  // caller's frame is no longer used.
  std::shared_ptr<TimeoutState<T>> shared;

 private:
  InlineRace<T>* race_;
};

template <class T>
boost::asio::awaitable<boost::asio::detail::awaitable_thread_entry_point, boost::asio::any_io_executor> inline_child(
    Task<T> op, ChildLink<T> link) {
  Outcome<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      out.value.emplace();
    } else {
      out.value.emplace(co_await std::move(op));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  link.finish(std::move(out));
}

// Runs `op` at once, on the caller's thread and strand `ex`, as a thread of
// execution of its own (its own cancellation signal, like a spawned
// coroutine, but nothing is posted or allocated beyond its frame). Returns
// when it has ended (race.done) or suspended (race.child then points into
// its frame, which the strand keeps from resuming until the caller yields).
// Asio's awaitable_thread is what co_spawn builds on; this relies on how it
// runs (launch() pumps the new thread until it ends or suspends, and an
// operation it suspends on takes the thread over), so a new Asio is checked.
static_assert(BOOST_ASIO_VERSION == 102600, "check launch_inline against this Asio's awaitable_thread");
template <class T>
void launch_inline(InlineRace<T>& race, const boost::asio::any_io_executor& ex, Task<T> op) {
  auto entry = inline_child<T>(std::move(op), ChildLink<T>(&race));
  auto slot = race.child->signal.slot();
  boost::asio::detail::awaitable_thread<boost::asio::any_io_executor> thread(std::move(entry), ex, slot,
                                                                             boost::asio::cancellation_state(slot));
  thread.launch();
}

// ---- a child spawned on a strand of its own (callers not on a strand) ----

// Starts `child` on a new strand for `caller` (where it may run at once up to
// its first suspension). Returns true when it already ended.
bool start_race(std::shared_ptr<RaceState> st, const boost::asio::any_io_executor& caller, Task<void> child);

template <class T>
Task<void> timeout_child(std::shared_ptr<TimeoutState<T>> st, Task<T> op) {
  Outcome<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      out.value.emplace();
    } else {
      out.value.emplace(co_await std::move(op));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> lk(st->mu);
    st->outcome = std::move(out);
  }
  st->mark_done();
  co_await boost::asio::this_coro::reset_cancellation_state();
}

}  // namespace detail

// Runs `op` with a deadline. The operation's own outcome wins whenever it has
// one: a result ready without suspending, or produced at the same moment the
// deadline passes, is returned. On expiry the operation is cancelled and
// awaited before Elapsed is returned, so it never runs on unobserved and a
// cancel-safe operation (a channel receive) loses nothing. An operation that
// ignores cancellation delays the Elapsed result until it ends. Exceptions
// from `op` propagate; cancelling the caller cancels `op` too. The deadline
// is armed only if `op` suspends (see the top of this file).
template <class T>
Task<TimeoutResult<T>> timeout(std::chrono::nanoseconds d, Task<T> op) {
  // Checked here so that a caller cancelled earlier never starts the child
  // (the wait below would throw at once and leave it running).
  detail::check_abort(co_await boost::asio::this_coro::throw_if_cancelled(),
                      co_await boost::asio::this_coro::cancellation_state);
  auto caller = co_await boost::asio::this_coro::executor;
  std::shared_ptr<detail::TimeoutState<T>> st;
  const bool on_strand = detail::is_strand(caller);
  if (on_strand) {
    detail::InlineRace<T> race;
    detail::launch_inline<T>(race, caller, std::move(op));
    if (race.done) co_return detail::timeout_result<T>(race.outcome, false);
    st = std::make_shared<detail::TimeoutState<T>>();
    st->ex = caller;
    st->child_signal = &race.child->signal;
    race.child->shared = st;
  } else {
    st = std::make_shared<detail::TimeoutState<T>>();
    if (detail::start_race(st, caller, detail::timeout_child<T>(st, std::move(op)))) {
      std::lock_guard<std::mutex> lk(st->mu);
      co_return detail::timeout_result<T>(st->outcome, false);
    }
  }
  // Armed after the start, so an operation that completes without
  // suspending wins even against a zero deadline.
  detail::arm_deadline(st, d);
  co_await detail::park<detail::Unit>(
      st,
      [](detail::TimeoutState<T>& s) -> std::optional<detail::Unit> {
        if (s.done) return detail::Unit{};
        return std::nullopt;
      },
      [](detail::TimeoutState<T>& s) -> detail::WaitQueue<detail::Unit>& { return s.waiters; });
  detail::end_race(st, on_strand);
  const bool elapsed = st->timer_fired.load() && !st->parent_cancelled.load();
  std::lock_guard<std::mutex> lk(st->mu);
  co_return detail::timeout_result<T>(st->outcome, elapsed);
}

// The same for the rt waits that can be attempted without running (see
// rt/try_task.h): a ready one is answered here, without even starting its
// task; otherwise as above.
template <class T>
Task<TimeoutResult<T>> timeout(std::chrono::nanoseconds d, TryTask<T> op) {
  // The checks the operation itself makes before looking: the cooperative
  // budget, then an abort of the caller. The abort needs checking only after
  // a yield: awaiting this timeout checked it, and nothing ran since.
  if (detail::coop_spend()) {
    co_await yield_now();
    detail::check_abort(co_await boost::asio::this_coro::throw_if_cancelled(),
                        co_await boost::asio::this_coro::cancellation_state);
  }
  if (auto now = op.try_now()) {
    if constexpr (std::is_void_v<T>) {
      co_return TimeoutResult<T>{};
    } else {
      co_return TimeoutResult<T>(std::move(*now));
    }
  }
  co_return co_await timeout<T>(d, Task<T>(std::move(op)));
}

template <class T>
auto timeout(Duration d, Task<T> op) {
  return timeout<T>(d.to_chrono(), std::move(op));
}

template <class T>
auto timeout(Duration d, TryTask<T> op) {
  return timeout<T>(d.to_chrono(), std::move(op));
}

}  // namespace zor::rt
