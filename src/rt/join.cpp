#include "rt/join.h"

#include "platform/fatal.h"
#include "rt/join_all.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace zor::rt::detail {

namespace asio = boost::asio;

namespace {

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown panic";
  }
}

using IoStrand = asio::strand<asio::io_context::executor_type>;

// A new strand on the same execution context as `ex`. An existing strand is
// unwrapped first so tasks spawned from a task do not nest strands.
asio::any_io_executor make_task_strand(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return IoStrand(*io);
  if (const auto* s = ex.target<IoStrand>()) return IoStrand(s->get_inner_executor());
  return asio::make_strand(ex);
}

bool context_stopped(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return io->context().stopped();
  if (const auto* s = ex.target<IoStrand>()) return s->get_inner_executor().context().stopped();
  return false;
}

}  // namespace

void TaskCoreBase::mark_locked(State s, std::exception_ptr e, std::string why, Wakeups<Unit>& w) {
  state = s;
  panic = std::move(e);
  text = std::move(why);
  finished.store(true, std::memory_order_release);
  w.add_all(joiners, Unit{});
  cv_.notify_all();
}

void TaskCoreBase::request_abort() {
  if (finished.load(std::memory_order_acquire)) return;
  abort_requested.store(true, std::memory_order_release);
  if (!strand) return;
  asio::post(strand, [self = shared_from_this()] { self->signal.emit(asio::cancellation_type::all); });
}

void TaskCoreBase::finish_exception(std::exception_ptr e) {
  if (abort_requested.load(std::memory_order_acquire)) {
    finish_cancelled("task was cancelled");
  } else {
    finish_panic(std::move(e));
  }
}

void TaskCoreBase::finish_panic(std::exception_ptr e) {
  std::string why = describe(e);
  Wakeups<Unit> w;
  std::lock_guard<std::mutex> lk(mu);
  if (state != State::Running) return;
  mark_locked(State::Panicked, std::move(e), std::move(why), w);
}

void TaskCoreBase::finish_cancelled(std::string why) {
  Wakeups<Unit> w;
  std::lock_guard<std::mutex> lk(mu);
  if (state != State::Running) return;
  mark_locked(State::Cancelled, nullptr, std::move(why), w);
}

void TaskCoreBase::wait_blocking() {
  std::unique_lock<std::mutex> lk(mu);
  cv_.wait(lk, [&] { return state != State::Running; });
}

void launch(std::shared_ptr<TaskCoreBase> core, const asio::any_io_executor& ex, Task<void> body) {
  if (!ex || context_stopped(ex)) {
    core->finish_cancelled("runtime shut down");
    return;
  }
  core->strand = make_task_strand(ex);
  auto slot = core->signal.slot();
  asio::co_spawn(core->strand, std::move(body),
                 asio::bind_cancellation_slot(slot, [core](std::exception_ptr e) {
                   // run_task catches everything; anything here escaped its
                   // final bookkeeping.
                   if (e) core->finish_panic(e);
                 }));
}

asio::any_io_executor parallel_executor(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<IoStrand>()) return s->get_inner_executor();
  return ex;
}

void rethrow_join_error(const JoinError& e) {
  if (e.panic) std::rethrow_exception(e.panic);
  throw boost::system::system_error(asio::error::operation_aborted, e.text);
}

}  // namespace zor::rt::detail
