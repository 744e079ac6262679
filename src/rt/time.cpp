#include "rt/time.h"

#include "rt/detail/caller_executor.h"
#include "rt/detail/deadline_queue.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <typeinfo>
#include <optional>
#include <vector>

namespace zor::rt {

namespace asio = boost::asio;

Task<void> sleep(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);  // saturating
  co_await t.async_wait(asio::use_awaitable);
}

Task<void> sleep(Duration d) { return sleep(d.to_chrono()); }

Task<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_at(deadline);
  co_await t.async_wait(asio::use_awaitable);
}

Task<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

namespace detail {

Task<void> coop_point() {
  if (coop_spend()) co_await yield_now();
}

using IoStrand = asio::strand<asio::io_context::executor_type>;
using AnyStrand = asio::strand<asio::any_io_executor>;

namespace {

std::atomic<uint64_t> g_deadlines_armed{0};

std::atomic<bool> g_hook_installed{false};
std::mutex g_hook_mu;
std::function<void(DeadlineHandle)> g_hook;  // guarded by g_hook_mu

// On st->ex: the deadline has passed.
void deadline_passed(RaceState& st) {
  st.timer_fired.store(true);
  if (st.child_signal) st.child_signal->emit(asio::cancellation_type::all);
}

using Clock = std::chrono::steady_clock;

// The deadlines of one io_context's timeouts (see rt/detail/deadline_queue.h):
// one timer waits for the earliest. Entries hold their race weakly; a race
// that ended takes its entry back.
class DeadlineService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit DeadlineService(asio::io_context& io) : asio::execution_context::service(io), timer_(io) {}

  // Queues the deadline of `st` at `at`, waking the timer earlier if it is
  // now the first.
  DeadlineQueue<std::weak_ptr<RaceState>>::Key arm(Clock::time_point at, std::weak_ptr<RaceState> st) {
    std::lock_guard<std::mutex> lk(mu_);
    auto key = queue_.insert(at, std::move(st));
    if (!shut_ && (!waiting_for_ || at < *waiting_for_)) wait_locked(at);
    return key;
  }

  // Takes a deadline back. The timer is left as it is: if it waited for this
  // one it wakes for nothing once and waits for what is left.
  void disarm(const DeadlineQueue<std::weak_ptr<RaceState>>::Key& key) {
    std::lock_guard<std::mutex> lk(mu_);
    queue_.erase(key);
  }

 private:
  void shutdown() override {
    std::lock_guard<std::mutex> lk(mu_);
    shut_ = true;
    queue_ = {};
    timer_.cancel();
  }

  // `mu_` held. The timer is used only under `mu_`.
  void wait_locked(Clock::time_point at) {
    waiting_for_ = at;
    const uint64_t generation = ++generation_;
    timer_.expires_at(at);  // cancels the wait it replaces
    timer_.async_wait([this, generation](boost::system::error_code ec) {
      if (!ec) on_timer(generation);
    });
  }

  void on_timer(uint64_t generation) {
    std::vector<std::weak_ptr<RaceState>> due;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // A newer wait replaced this one (it had already fired): it covers
      // everything that is due.
      if (shut_ || generation != generation_) return;
      waiting_for_.reset();
      due = queue_.take_due(Clock::now());
      if (auto next = queue_.earliest()) wait_locked(*next);
    }
    for (auto& w : due) {
      if (auto st = w.lock()) asio::post(st->ex, [st] { deadline_passed(*st); });
    }
  }

  std::mutex mu_;
  DeadlineQueue<std::weak_ptr<RaceState>> queue_;  // guarded by mu_
  asio::steady_timer timer_;                        // guarded by mu_
  std::optional<Clock::time_point> waiting_for_;    // guarded by mu_: the timer's wait
  uint64_t generation_ = 0;                         // guarded by mu_
  bool shut_ = false;                               // guarded by mu_
};

asio::execution_context::id DeadlineService::id;

// The io_context under a strand (or under a bare io_context executor).
asio::io_context* io_context_of(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<IoStrand>()) return &s->get_inner_executor().context();
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return &io->context();
  if (const auto* s = ex.target<AnyStrand>()) return io_context_of(s->get_inner_executor());
  if (const auto* c = ex.target<CallerExecutor>()) return &c->io().context();
  return nullptr;
}

// `now + d`, or nothing when that is past the clock's range (never passes).
std::optional<Clock::time_point> deadline_from_now(std::chrono::nanoseconds d) {
  const auto now = Clock::now();
  if (d > std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now)) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

}  // namespace

bool is_strand(const asio::any_io_executor& ex) {
  // A block_on caller's executor runs one step at a time on one thread.
  // Asked on every timeout: the identity of the type's record settles it
  // without comparing names in the usual case.
  const std::type_info& t = ex.target_type();
  if (&t == &typeid(IoStrand) || &t == &typeid(CallerExecutor) || &t == &typeid(AnyStrand)) return true;
  return t == typeid(IoStrand) || t == typeid(CallerExecutor) || t == typeid(AnyStrand);
}

bool runs_serialized_uncached(const asio::any_io_executor& ex) {
  if (!is_strand(ex)) return false;
  std::memcpy(last_strand_bytes, static_cast<const void*>(&ex), sizeof ex);
  return true;
}

namespace {
// Frees the calling thread's spare cells when it ends.
struct SpareCellsAtExit {
  ~SpareCellsAtExit() {
    while (CancelCell* c = spare_cells) {
      spare_cells = c->next;
      delete c;
    }
    spare_cell_count = 0;
  }
};
}  // namespace

CancelCell* new_cell() {
  thread_local SpareCellsAtExit at_exit;
  (void)at_exit;
  return new CancelCell();
}

asio::any_io_executor serial_executor(const asio::any_io_executor& caller) {
  if (caller.target<IoStrand>() != nullptr || caller.target<CallerExecutor>() != nullptr) return caller;
  if (const auto* io = caller.target<asio::io_context::executor_type>()) return IoStrand(*io);
  return asio::make_strand(caller);
}

void RaceState::forward_cancel(asio::cancellation_type) {
  parent_cancelled.store(true);
  asio::post(ex, [self = shared_from_this()] {
    if (self->child_signal) self->child_signal->emit(asio::cancellation_type::all);
  });
}

void RaceState::mark_done() {
  Wakeups<Unit> w;
  std::lock_guard<std::mutex> lk(mu);
  done = true;
  w.add_all(waiters, Unit{});
}

bool start_race(std::shared_ptr<RaceState> st, const asio::any_io_executor& caller, Task<void> child) {
  st->ex = serial_executor(caller);
  st->child_signal = &st->own_signal;
  asio::co_spawn(st->ex, std::move(child), SpawnedHandler{st->own_signal.slot(), st});
  std::lock_guard<std::mutex> lk(st->mu);
  return st->done;
}

void arm_deadline(const std::shared_ptr<RaceState>& st, std::chrono::nanoseconds d) {
  g_deadlines_armed.fetch_add(1, std::memory_order_relaxed);
  if (g_hook_installed.load(std::memory_order_acquire)) {
    std::function<void(DeadlineHandle)> hook;
    {
      std::lock_guard<std::mutex> lk(g_hook_mu);
      hook = g_hook;
    }
    if (hook) {
      hook(DeadlineHandle(st));
      return;
    }
  }
  if (asio::io_context* io = io_context_of(st->ex)) {
    const auto at = deadline_from_now(d);
    if (!at) return;  // never passes
    auto& service = asio::use_service<DeadlineService>(*io);
    st->deadline_key = service.arm(*at, st);
    st->deadline_queue = &service;
    return;
  }
  // Not on an io_context: a timer of its own.
  auto timer = std::make_shared<asio::steady_timer>(st->ex);
  timer->expires_after(d);  // saturating
  st->timer = timer;
  timer->async_wait([st, timer](boost::system::error_code ec) {
    if (!ec) deadline_passed(*st);
  });
}

void DeadlineHandle::fire() const {
  if (auto st = st_.lock()) asio::post(st->ex, [st] { deadline_passed(*st); });
}

void set_deadline_hook(std::function<void(DeadlineHandle)> hook) {
  std::lock_guard<std::mutex> lk(g_hook_mu);
  g_hook_installed.store(static_cast<bool>(hook), std::memory_order_release);
  g_hook = std::move(hook);
}

void end_race(const std::shared_ptr<RaceState>& st, bool on_ex) {
  if (st->deadline_queue) {
    static_cast<DeadlineService*>(st->deadline_queue)->disarm(st->deadline_key);
    return;
  }
  auto timer = std::static_pointer_cast<asio::steady_timer>(st->timer);
  if (!timer) return;
  if (on_ex) {
    timer->cancel();
  } else {
    asio::post(st->ex, [timer] { timer->cancel(); });
  }
}

uint64_t deadlines_armed() { return g_deadlines_armed.load(std::memory_order_relaxed); }

bool is_operation_aborted(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace detail
}  // namespace zor::rt
