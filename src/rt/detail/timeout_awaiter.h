// How rt::timeout runs a Task in the caller's own thread of execution.
//
// rt::timeout(d, task) returns a Timeout<T>, an awaitable object rather than
// a coroutine. Awaiting it pushes the task's frame on top of the caller's, as
// a plain co_await would, and pumps it right there until it either ends or
// suspends:
// - While it runs, the thread's cancellation state is swapped for one of its
//   own (a CancelCell: a signal and the state bound to it), so the deadline
//   can cancel the operation apart from the caller. Cells are kept in a small
//   per-thread pool: an operation that ends without suspending allocates
//   nothing, arms nothing and posts nothing.
// - Only when it suspends is the race set up: a shared RaceState that the
//   deadline and a cancelled caller reach the cell's signal through, the
//   deadline in the runtime's deadline queue, and a hook in the caller's own
//   cancellation slot that forwards the caller's cancellation. The strand
//   keeps the suspended operation from resuming before that is done.
// When the operation ends, its frame pops back to the caller's, whose await
// restores the caller's cancellation state and takes the result.
//
// Asio's coroutines accept only their own awaitables and asynchronous
// operations, and keep the frames' links private. Timeout poses as an
// asynchronous operation with a completion signature of its own
// (void(TimeoutDone<T>)), and the awaiter Asio builds for that signature is
// specialised here; it reaches the links through FrameLinks below. All of
// this follows Asio 1.81's awaitable_thread, hence the version check.
#pragma once

#include "rt/task.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/version.hpp>

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <utility>

static_assert(BOOST_ASIO_VERSION == 102600, "check rt/detail/timeout_awaiter.h against this Asio's awaitable_thread");

namespace zor::rt::detail {

// Names the specialisation of Asio's awaitable_thread below.
struct FrameLinksTag {};

// The tag of Timeout<T>'s completion signature.
template <class T>
struct TimeoutDone {};

// Stands in for an initiation where Asio only inspects Timeout's type.
struct NoInitiation {
  template <class Handler>
  void operator()(Handler&&) const;
};

}  // namespace zor::rt::detail

namespace boost::asio::detail {

// Access to the private links of a thread of execution's bottom frame, which
// names every awaitable_thread as a friend.
template <>
class awaitable_thread<zor::rt::detail::FrameLinksTag> {
 public:
  using Entry = awaitable_frame<awaitable_thread_entry_point, any_io_executor>;
  static awaitable_frame_base<any_io_executor>* top_of_stack(Entry* e) { return e->top_of_stack_; }
  static cancellation_state& state(Entry* e) { return e->cancellation_state_; }
  static cancellation_slot& parent_slot(Entry* e) { return e->parent_cancellation_slot_; }
  static bool& throw_if_cancelled(Entry* e) { return e->throw_if_cancelled_; }
  static const any_io_executor& executor(Entry* e) { return e->u_.executor_; }
};

}  // namespace boost::asio::detail

namespace zor::rt::detail {

using FrameBase = boost::asio::detail::awaitable_frame_base<boost::asio::any_io_executor>;
using FrameLinks = boost::asio::detail::awaitable_thread<FrameLinksTag>;
using ThreadOfExecution = boost::asio::detail::awaitable_thread<boost::asio::any_io_executor>;

// The thread of execution a frame is attached to (set on the frame running or
// about to run, null once its stack has been handed to a pending operation).
struct AttachedThread : FrameBase {
  static constexpr auto member = &AttachedThread::attached_thread_;
};

// A cancellation signal and the state bound to it: the cancellation of one
// operation run inline. `state` is the cell's state as the operation left it.
struct CancelCell {
  CancelCell() : state(signal.slot()) {}
  CancelCell(const CancelCell&) = delete;
  CancelCell& operator=(const CancelCell&) = delete;

  boost::asio::cancellation_signal signal;
  boost::asio::cancellation_state state;
  CancelCell* next = nullptr;  // in the pool
};

// The calling thread's spare cells: as many as timeouts nest on it, at most
// kMaxSpareCells. Plain thread-local words, so that reaching them costs no
// initialisation check; the cells left when the thread ends are freed then.
inline constexpr uint32_t kMaxSpareCells = 16;
inline thread_local CancelCell* spare_cells = nullptr;
inline thread_local uint32_t spare_cell_count = 0;

// A new cell, the first of which arranges for the thread's spare cells to be
// freed when the thread ends.
CancelCell* new_cell();

[[gnu::always_inline]] inline CancelCell* take_cell() {
  CancelCell* c = spare_cells;
  if (!c) [[unlikely]]
    return new_cell();
  spare_cells = c->next;
  --spare_cell_count;
  return c;
}

// A cell whose state was cancelled is not used again.
[[gnu::always_inline]] inline void give_cell(CancelCell* c) {
  if (spare_cell_count == kMaxSpareCells || c->state.cancelled() != boost::asio::cancellation_type::none) {
    delete c;
    return;
  }
  c->next = std::exchange(spare_cells, c);
  ++spare_cell_count;
}

}  // namespace zor::rt::detail
