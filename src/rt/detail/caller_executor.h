// The executor of a task that block_on runs on its caller's thread.
//
// block_on drives its task on the thread that called it instead of handing
// it to a worker and sleeping until the worker is done: the task's steps
// run on the caller's thread, one at a time, in the order they were
// scheduled, so it is a strand like any other (one thread runs everything,
// nothing runs concurrently with anything else on it). A step that suspends
// on a socket, a timer or a primitive is resumed by whatever completes it
// through this executor: the completion is queued here and the caller's
// thread, sleeping in block_on, is woken once to run it. A task that never
// suspends (a send the kernel takes at once) costs no wake-up and no other
// thread at all.
//
// Once the caller leaves block_on (the task finished, or the runtime shut
// down and released it), the queue is handed to a fresh strand of the
// runtime: what is still queued and anything scheduled later runs there in
// the same order, still one at a time (a detached thread of execution that
// began on the caller's strand, such as a timeout's child, goes on there).
//
// Internal to rt: only rt sources include this header.
#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace zor::rt::detail {

class CallerLoop {
 public:
  using Step = std::move_only_function<void()>;
  using IoStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

  explicit CallerLoop(boost::asio::io_context::executor_type io) : io_(io) {}

  const boost::asio::io_context::executor_type& io() const noexcept { return io_; }

  // Queues `step` for the caller's thread (woken only when it sleeps), or,
  // once the caller has left, posts it to the strand that took over.
  void schedule(Step step) {
    std::unique_lock<std::mutex> lk(mu_);
    if (phase_ == Phase::Gone) {
      const IoStrand to = *successor_;
      lk.unlock();
      boost::asio::post(to, std::move(step));
      return;
    }
    steps_.push_back(std::move(step));
    const bool wake = sleeping_;
    lk.unlock();
    if (wake) cv_.notify_one();
  }

  // Wakes the caller so it looks at `done` again (the task's end).
  void wake() {
    { std::lock_guard<std::mutex> lk(mu_); }
    cv_.notify_one();
  }

  // Runs queued steps on the calling thread until `done()` holds; then
  // hands what is left to a fresh strand of the runtime. `done` is read
  // under the loop's lock, so a wake() after it turned true is never lost.
  // After the end, the steps already queued (the spawn machinery's last
  // ones) still run here while `finish_here()` holds, a few rounds at most,
  // so a finished task leaves no work for a worker to be woken for.
  template <class Done, class FinishHere>
  void run_until(Done done, FinishHere finish_here) {
    std::deque<Step> batch;
    int rounds_after_end = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lk(mu_);
        sleeping_ = true;
        cv_.wait(lk, [&] { return !steps_.empty() || done(); });
        sleeping_ = false;
        if (done() && (steps_.empty() || ++rounds_after_end > kRoundsAfterEnd || !finish_here())) break;
        batch.swap(steps_);
      }
      while (!batch.empty()) {
        Step s = std::move(batch.front());
        batch.pop_front();
        s();
      }
    }
    hand_over();
  }

 private:
  enum class Phase { Driving, HandingOver, Gone };
  static constexpr int kRoundsAfterEnd = 4;

  // From now on every step goes to one strand of the runtime, the queued
  // ones first and in order. Posting happens outside the lock: a post to a
  // stopped runtime destroys the step at once, and with it a task frame
  // whose destruction takes other locks and may schedule here again (such
  // steps queue behind the ones being handed over).
  void hand_over() {
    std::unique_lock<std::mutex> lk(mu_);
    successor_.emplace(io_);
    phase_ = Phase::HandingOver;
    const IoStrand to = *successor_;
    for (;;) {
      std::deque<Step> left;
      left.swap(steps_);
      if (left.empty()) break;
      lk.unlock();
      while (!left.empty()) {
        boost::asio::post(to, std::move(left.front()));
        left.pop_front();
      }
      lk.lock();
    }
    phase_ = Phase::Gone;
  }

  const boost::asio::io_context::executor_type io_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Step> steps_;             // guarded by mu_
  bool sleeping_ = false;              // guarded by mu_: the caller waits on cv_
  Phase phase_ = Phase::Driving;       // guarded by mu_
  std::optional<IoStrand> successor_;  // guarded by mu_: set once the caller leaves
};

// An executor over a CallerLoop, usable wherever an any_io_executor is: its
// execution context is the runtime's io_context (timers and sockets made
// with it belong to the runtime), and it never runs a step inline.
class CallerExecutor {
 public:
  explicit CallerExecutor(std::shared_ptr<CallerLoop> loop) noexcept : loop_(std::move(loop)) {}

  boost::asio::io_context& query(boost::asio::execution::context_t) const noexcept { return loop_->io().context(); }
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  CallerExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class F>
  void execute(F&& f) const {
    loop_->schedule(CallerLoop::Step(std::forward<F>(f)));
  }

  const boost::asio::io_context::executor_type& io() const noexcept { return loop_->io(); }

  friend bool operator==(const CallerExecutor& a, const CallerExecutor& b) noexcept { return a.loop_ == b.loop_; }
  friend bool operator!=(const CallerExecutor& a, const CallerExecutor& b) noexcept { return a.loop_ != b.loop_; }

 private:
  std::shared_ptr<CallerLoop> loop_;
};

}  // namespace zor::rt::detail
