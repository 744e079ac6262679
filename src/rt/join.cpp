#include "rt/join.h"

#include "platform/fatal.h"
#include "rt/detail/caller_executor.h"
#include "rt/join_all.h"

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
  // A task spawned from a block_on caller's task runs on the runtime's workers.
  if (const auto* c = ex.target<CallerExecutor>()) return IoStrand(c->io());
  if (const auto* s = ex.target<IoStrand>()) return IoStrand(s->get_inner_executor());
  return asio::make_strand(ex);
}

bool context_stopped(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return io->context().stopped();
  if (const auto* s = ex.target<IoStrand>()) return s->get_inner_executor().context().stopped();
  if (const auto* c = ex.target<CallerExecutor>()) return c->io().context().stopped();
  return false;
}

}  // namespace

void TaskCoreBase::mark_locked(State s, std::exception_ptr e, std::string why, Wakeups<Unit>& w) {
  state = s;
  panic = std::move(e);
  text = std::move(why);
  finished.store(true, std::memory_order_release);
  // Executors must not outlive their io_context; a handle may.
  strand = {};
  w.add_all(joiners, Unit{});
  cv_.notify_all();
  if (auto listener = std::exchange(finish_listener, nullptr)) listener();
}

void TaskCoreBase::request_abort() {
  asio::any_io_executor ex;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (state != State::Running) return;
    abort_requested.store(true, std::memory_order_release);
    ex = strand;
  }
  if (!ex) return;
  asio::post(ex, [sig = signal] { sig->emit(asio::cancellation_type::all); });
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

static_assert(std::is_same_v<asio::associated_executor<SpawnedHandler, asio::any_io_executor>::
                                 asio_associated_executor_is_unspecialised,
                             void>,
              "co_spawn must not store an executor in the task's cancellation slot");

void launch(std::shared_ptr<TaskCoreBase> core, const asio::any_io_executor& ex, Task<void> body) {
  if (!ex || context_stopped(ex)) {
    core->finish_cancelled("runtime shut down");
    return;
  }
  auto strand = make_task_strand(ex);
  {
    std::lock_guard<std::mutex> lk(core->mu);
    core->strand = strand;
  }
  // run_task records every outcome itself (its FinishGuard covers a frame
  // destroyed unrun), so the completion handler has nothing to do.
  auto sig = core->signal;
  asio::co_spawn(strand, std::move(body), SpawnedHandler{sig->slot(), sig});
  // An abort requested before the task had a strand emitted nothing; the
  // task hears it now, at its first suspension.
  if (core->abort_requested.load(std::memory_order_acquire)) {
    asio::post(strand, [sig] { sig->emit(asio::cancellation_type::all); });
  }
}

void rethrow_join_error(const JoinError& e) {
  if (e.panic) std::rethrow_exception(e.panic);
  throw boost::system::system_error(asio::error::operation_aborted, e.text);
}

}  // namespace zor::rt::detail

namespace zor::rt {

boost::asio::any_io_executor io_executor(const boost::asio::any_io_executor& ex) {
  if (const auto* s = ex.target<detail::IoStrand>()) return s->get_inner_executor();
  if (const auto* c = ex.target<detail::CallerExecutor>()) return c->io();
  return ex;
}

}  // namespace zor::rt
