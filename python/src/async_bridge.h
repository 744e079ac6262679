// The async bridge between the library's runtime and Python's asyncio.
//
// - The bridge runtime: one process-wide runtime, built by the module's
//   initialisation and never released, on which every awaitable method runs
//   its work.
// - spawn_awaitable: turns a native operation into an asyncio future of the
//   calling thread's running loop. The operation starts at once on the
//   bridge runtime; its outcome is turned into a Python value under the
//   interpreter lock on one of the bridge's blocking threads and set on the
//   future through the loop's call_soon_threadsafe, in the caller's
//   context. Cancelling the future aborts the operation at its next
//   suspension point and nothing is delivered: the future turns cancelled
//   once the operation has ended, so what the operation held is released
//   by then. Called with no loop running, it returns a coroutine instead
//   that starts the operation on the loop that awaits it.
// - The handler dispatcher: coroutines returned by Python handlers run on a
//   private asyncio loop on a daemon thread ("zor-py-async-dispatcher"); a
//   runtime task awaits their outcome through a one-shot channel.
// - resolve_maybe_coroutine: a coroutine returned by a Python callback on a
//   worker thread is run to completion on a second private loop.
#pragma once

#include "errors.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "rt/oneshot.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace zor::py {

// Builds the bridge runtime unless this process has one. RuntimeError
// "async bridge init: {}" when it cannot be built. Interpreter lock held.
PyResult<void> init_async_bridge();

// The bridge runtime; null before init_async_bridge succeeded.
std::shared_ptr<rt::Runtime> bridge_runtime() noexcept;

// The Python-side result of an operation: called once, with the interpreter
// lock held, to make the value (or the exception) the future receives.
using PyOutcome = std::move_only_function<PyResult<Ref>()>;

// Interpreter lock held. The future of the started operation, or, when no
// event loop runs on this thread, a coroutine holding the operation unrun
// until it is awaited (dropped unrun if it never is). Fails with
// RuntimeError "async bridge not initialized".
PyResult<Ref> spawn_awaitable(rt::Task<PyOutcome> op);

// What one dispatched handler coroutine hands back: the receiving end of its
// outcome and the concurrent.futures.Future of the scheduled coroutine.
struct HandlerOutcome {
  SharedRef object;  // the handler's result, or the exception it raised
  bool is_exception = false;
};

struct AsyncHandlerResult {
  rt::oneshot::Receiver<HandlerOutcome> receiver;
  SharedRef future;
};

// Schedules `coroutine` on the dispatcher loop (started on first use).
// Interpreter lock held. Fails with the exception that scheduling raised
// (a non-coroutine is refused by asyncio.run_coroutine_threadsafe).
PyResult<AsyncHandlerResult> dispatch_async_handler(PyObject* coroutine);

// Waits for the handler's outcome without the interpreter lock: its result,
// or the very exception object it raised. Dropping the wait early leaves the
// coroutine running; its outcome is then discarded.
rt::Task<Result<SharedRef, PyErr>> await_async_handler(AsyncHandlerResult pending);

// Interpreter lock held, on a worker or blocking thread. A value that is not
// a coroutine is returned unchanged; a coroutine is run to completion on the
// callback loop and its result returned. Failure text: "{context}: {Type}:
// {message}" ("async-loop init" in place of the context when the loop
// cannot be started), for the caller to carry as its backend failure.
Result<Ref, std::string> resolve_maybe_coroutine(PyObject* value, std::string_view context);

}  // namespace zor::py
