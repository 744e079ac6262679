#include "rt/time.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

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

asio::any_io_executor serial_executor(const asio::any_io_executor& caller) {
  if (caller.target<IoStrand>() != nullptr) return caller;
  if (const auto* io = caller.target<asio::io_context::executor_type>()) return IoStrand(*io);
  return asio::make_strand(caller);
}

void RaceState::forward_cancel(asio::cancellation_type) {
  parent_cancelled.store(true);
  asio::post(ex, [self = shared_from_this()] { self->child_signal.emit(asio::cancellation_type::all); });
}

void RaceState::mark_done() {
  Wakeups<Unit> w;
  std::lock_guard<std::mutex> lk(mu);
  done = true;
  w.add_all(waiters, Unit{});
}

bool start_race(std::shared_ptr<RaceState> st, const asio::any_io_executor& caller, std::chrono::nanoseconds d,
                Task<void> child) {
  st->ex = serial_executor(caller);
  asio::co_spawn(st->ex, std::move(child), SpawnedHandler{st->child_signal.slot(), st});
  {
    std::lock_guard<std::mutex> lk(st->mu);
    if (st->done) return true;
  }
  auto timer = std::make_shared<asio::steady_timer>(st->ex);
  timer->expires_after(d);
  st->timer = timer;
  timer->async_wait([st, timer](boost::system::error_code ec) {
    if (ec) return;
    st->timer_fired.store(true);
    st->child_signal.emit(asio::cancellation_type::all);
  });
  return false;
}

void end_race(const std::shared_ptr<RaceState>& st) {
  auto timer = std::static_pointer_cast<asio::steady_timer>(st->timer);
  if (timer) asio::post(st->ex, [timer] { timer->cancel(); });
}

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
