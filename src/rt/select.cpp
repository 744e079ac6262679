#include "rt/select.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <random>

namespace zor::rt {

namespace asio = boost::asio;

SleepBranch on_sleep(Duration d) {
  const auto now = std::chrono::steady_clock::now();
  const auto span = d.to_chrono();
  if (span > std::chrono::steady_clock::time_point::max() - now) return {std::chrono::steady_clock::time_point::max()};
  return {now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(span)};
}

namespace detail {

namespace {

// The shared state of one race. Children and cancellation signals live on
// `ex`; `mu` guards the counters and the parent's wait queue.
struct RaceGroup : std::enable_shared_from_this<RaceGroup> {
  void forward_cancel(asio::cancellation_type) {
    parent_cancelled.store(true);
    asio::post(ex, [self = shared_from_this()] { self->cancel_all(); });
  }
  void cancel_all() {
    for (auto& s : signals) s->emit(asio::cancellation_type::all);
  }
  void child_done(std::exception_ptr e) {
    bool first = false;
    {
      Wakeups<Unit> w;
      std::lock_guard<std::mutex> lk(mu);
      const bool ours = is_operation_aborted(e) && (decided || parent_cancelled.load());
      if (e && !ours && !error) error = e;
      if (!decided) {
        decided = true;
        first = true;
      }
      if (--remaining == 0) w.add_all(waiters, Unit{});
    }
    if (first) asio::post(ex, [self = shared_from_this()] { self->cancel_all(); });
  }

  std::mutex mu;
  size_t remaining = 0;       // guarded by mu
  bool decided = false;       // guarded by mu
  std::exception_ptr error;   // guarded by mu
  WaitQueue<Unit> waiters;
  std::atomic<bool> parent_cancelled{false};
  asio::any_io_executor ex;
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;  // emitted only on ex
};

Task<void> race_child(std::shared_ptr<RaceGroup> g, Task<void> wait) {
  std::exception_ptr e;
  try {
    co_await std::move(wait);
  } catch (...) {
    e = std::current_exception();
  }
  g->child_done(e);
  co_await asio::this_coro::reset_cancellation_state();
}

}  // namespace

Task<void> sleep_parked_until(std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (deadline <= now) co_return;
  // A signal nobody gives: the wait ends at the deadline (Elapsed) or when
  // the caller is cancelled (the deadline is then taken back).
  const Notify never;
  (void)co_await timeout(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now), never.notified());
}

size_t random_index(size_t n) {
  thread_local std::minstd_rand gen(std::random_device{}());
  return std::uniform_int_distribution<size_t>(0, n - 1)(gen);
}

Task<void> race_ready(std::vector<Task<void>> waits) {
  // A caller cancelled earlier must not start children it would not await.
  check_abort(co_await asio::this_coro::throw_if_cancelled(), co_await asio::this_coro::cancellation_state);
  auto g = std::make_shared<RaceGroup>();
  g->ex = serial_executor(co_await asio::this_coro::executor);
  g->remaining = waits.size();
  for (size_t i = 0; i < waits.size(); ++i) g->signals.push_back(std::make_unique<asio::cancellation_signal>());
  for (size_t i = 0; i < waits.size(); ++i) {
    asio::co_spawn(g->ex, race_child(g, std::move(waits[i])), SpawnedHandler{g->signals[i]->slot(), g});
  }
  co_await park<Unit>(
      g,
      [](RaceGroup& s) -> std::optional<Unit> {
        if (s.remaining == 0) return Unit{};
        return std::nullopt;
      },
      [](RaceGroup& s) -> WaitQueue<Unit>& { return s.waiters; });
  if (g->parent_cancelled.load()) throw boost::system::system_error(asio::error::operation_aborted);
  std::exception_ptr e;
  {
    std::lock_guard<std::mutex> lk(g->mu);
    e = g->error;
  }
  if (e) std::rethrow_exception(e);
}

}  // namespace detail
}  // namespace zor::rt
