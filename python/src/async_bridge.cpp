#include "async_bridge.h"

#include <mutex>
#include <optional>

#include "gil.h"
#include "object.h"
#include "py_call.h"

namespace zor::py {

namespace {

// ---- bridge runtime

std::mutex g_bridge_mu;
// Set once, never released: the runtime lives until the process ends.
std::shared_ptr<rt::Runtime>* g_bridge = nullptr;  // guarded by g_bridge_mu

// ---- completion callables (created once, kept for the process)

// Sets the outcome on the asyncio future unless it is already done (it may
// have been cancelled after the delivery was scheduled). Runs on the loop.
PyObject* complete_future(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs, const char* method) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "expected (future, value)");
    return nullptr;
  }
  Ref done = Ref::steal(PyObject_CallMethod(args[0], "done", nullptr));
  if (!done) return nullptr;
  const int is_done = PyObject_IsTrue(done.get());
  if (is_done < 0) return nullptr;
  if (is_done == 0) {
    Ref r = Ref::steal(PyObject_CallMethod(args[0], method, "O", args[1]));
    if (!r) return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* set_result_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return complete_future(self, args, nargs, "set_result");
}
PyObject* set_exception_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return complete_future(self, args, nargs, "set_exception");
}

PyMethodDef g_set_result_def = {"_zor_bridge_set_result", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_result_fn)), METH_FASTCALL,
                                nullptr};
PyMethodDef g_set_exception_def = {"_zor_bridge_set_exception", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_exception_fn)),
                                   METH_FASTCALL, nullptr};

PyObject* g_set_result = nullptr;
PyObject* g_set_exception = nullptr;

// ---- the awaitable's Python side (made once, kept for the process)

// BridgeFuture: the asyncio future of one native operation. Its cancel()
// asks the operation to abort and reports True; the future becomes
// cancelled only once the operation has ended and let go of what it held
// (an accept's claim on the node, for one), so whatever the caller does
// after observing the cancellation finds that state released. An
// operation that finishes while the abort is on its way still ends as
// cancelled.
//
// deferred: the coroutine an awaitable method returns when no event loop
// runs at the call; its first step, on the loop that awaits it, starts the
// operation there.
constexpr const char* kAwaitableBootstrap =
    "import asyncio\n"
    "class BridgeFuture(asyncio.Future):\n"
    "    _zor_abort = None\n"
    "    _zor_cancelling = False\n"
    "    _zor_cancel_msg = None\n"
    "    def cancel(self, msg=None):\n"
    "        if self.done():\n"
    "            return False\n"
    "        if self._zor_abort is None:\n"
    "            return asyncio.Future.cancel(self, msg=msg)\n"
    "        if not self._zor_cancelling:\n"
    "            self._zor_cancelling = True\n"
    "            self._zor_cancel_msg = msg\n"
    "            self._zor_abort()\n"
    "        return True\n"
    "    def _zor_finish_cancel(self):\n"
    "        if not self.done():\n"
    "            asyncio.Future.cancel(self, msg=self._zor_cancel_msg)\n"
    "async def deferred(start):\n"
    "    return await start()\n";

PyObject* g_bridge_future_type = nullptr;  // BridgeFuture
PyObject* g_deferred = nullptr;            // deferred

PyResult<void> load_awaitable_bootstrap() {
  if (g_bridge_future_type != nullptr && g_deferred != nullptr) return {};
  Ref ns = Ref::steal(PyDict_New());
  if (!ns) return Err(PyErr::fetch());
  if (PyDict_SetItemString(ns.get(), "__builtins__", PyEval_GetBuiltins()) != 0 ||
      PyDict_SetItemString(ns.get(), "__name__", Ref::steal(PyUnicode_FromString("zor")).get()) != 0)
    return Err(PyErr::fetch());
  Ref code = Ref::steal(Py_CompileString(kAwaitableBootstrap, "<zor awaitable>", Py_file_input));
  if (!code) return Err(PyErr::fetch());
  Ref ran = Ref::steal(PyEval_EvalCode(code.get(), ns.get(), ns.get()));
  if (!ran) return Err(PyErr::fetch());
  PyObject* type = PyDict_GetItemString(ns.get(), "BridgeFuture");  // borrowed
  PyObject* deferred = PyDict_GetItemString(ns.get(), "deferred");  // borrowed
  if (type == nullptr || deferred == nullptr) return Err(PyErr::runtime("async bridge init: bootstrap incomplete"));
  Py_INCREF(type);
  Py_INCREF(deferred);
  g_bridge_future_type = type;
  g_deferred = deferred;
  return {};
}

// ---- cancellation of one awaitable

struct CancelSignal {
  std::mutex mu;
  bool cancelled = false;        // guarded by mu
  rt::JoinHandle<void> task;     // guarded by mu

  void cancel() {
    std::lock_guard<std::mutex> lk(mu);
    cancelled = true;
    task.abort();
  }
  bool is_cancelled() {
    std::lock_guard<std::mutex> lk(mu);
    return cancelled;
  }
  void attach(rt::JoinHandle<void> t) {
    std::lock_guard<std::mutex> lk(mu);
    task = std::move(t);
    if (cancelled) task.abort();
  }
};

constexpr const char* kCancelCapsule = "zor.bridge.cancel";

void free_cancel_capsule(PyObject* capsule) {
  delete static_cast<std::shared_ptr<CancelSignal>*>(PyCapsule_GetPointer(capsule, kCancelCapsule));
}

// Done-callback of the asyncio future: a cancelled future aborts the task.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  auto* signal = static_cast<std::shared_ptr<CancelSignal>*>(PyCapsule_GetPointer(capsule, kCancelCapsule));
  if (signal == nullptr) return nullptr;
  Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (PyObject_IsTrue(cancelled.get()) == 1) (*signal)->cancel();
  Py_RETURN_NONE;
}

PyMethodDef g_on_done_def = {"_zor_bridge_on_done", on_future_done, METH_O, nullptr};

// BridgeFuture._zor_abort: the operation is asked to abort.
PyObject* abort_operation(PyObject* capsule, PyObject*) {
  auto* signal = static_cast<std::shared_ptr<CancelSignal>*>(PyCapsule_GetPointer(capsule, kCancelCapsule));
  if (signal == nullptr) return nullptr;
  (*signal)->cancel();
  Py_RETURN_NONE;
}

PyMethodDef g_abort_def = {"_zor_bridge_abort", abort_operation, METH_NOARGS, nullptr};

// An operation made without a running loop, held until its coroutine is
// awaited. Touched only with the interpreter lock held.
struct PendingOperation {
  std::optional<rt::Task<PyOutcome>> op;
};

constexpr const char* kPendingCapsule = "zor.bridge.pending";

void free_pending_capsule(PyObject* capsule) {
  delete static_cast<PendingOperation*>(PyCapsule_GetPointer(capsule, kPendingCapsule));
}

// The Python side of one awaitable. Its references may be dropped on any
// thread (SharedRef).
struct Delivery {
  SharedRef loop;
  SharedRef future;
  SharedRef context;
  std::shared_ptr<CancelSignal> signal;
};

// Schedules `fn(*args)` on the delivery's loop, in the caller's context. A
// loop that was closed meanwhile has nobody left to tell: nothing is
// scheduled and nothing reported.
void schedule_on_loop(const Delivery& d, PyObject* args) {
  Ref closed = Ref::steal(PyObject_CallMethod(d.loop.get(), "is_closed", nullptr));
  if (!closed || PyObject_IsTrue(closed.get()) != 0) {
    PyErr_Clear();
    return;
  }
  Ref schedule = Ref::steal(PyObject_GetAttrString(d.loop.get(), "call_soon_threadsafe"));
  Ref kwargs = Ref::steal(PyDict_New());
  bool ok = schedule && args && kwargs && PyDict_SetItemString(kwargs.get(), "context", d.context.get()) == 0;
  if (ok) ok = static_cast<bool>(Ref::steal(PyObject_Call(schedule.get(), args, kwargs.get())));
  if (!ok) PyErr_Print();
}

// On a blocking thread of the bridge, once the operation has ended: take
// the interpreter lock, make the Python outcome and schedule it on the loop.
// An operation whose future asked for cancellation completes the future as
// cancelled instead (`outcome` is then empty or ignored).
void deliver(std::shared_ptr<Delivery> d, PyOutcome outcome) noexcept {
  auto gil = GilScope::enter();
  if (!gil) {
    // The interpreter is exiting and nobody is left to receive it. The
    // outcome's Python references are queued, never freed without the lock.
    return;
  }
  {
    if (d->signal->is_cancelled()) {
      Ref finish = Ref::steal(PyObject_GetAttrString(d->future.get(), "_zor_finish_cancel"));
      if (!finish) {
        PyErr_Print();
      } else {
        Ref args = Ref::steal(PyTuple_Pack(1, finish.get()));
        schedule_on_loop(*d, args.get());
      }
    } else {
      std::optional<PyResult<Ref>> made;
      try {
        made.emplace(outcome());
      } catch (const std::exception& e) {
        made.emplace(Err(PyErr::panic(e.what())));
      } catch (...) {
        made.emplace(Err(PyErr::panic("native code failed with an unknown fault")));
      }
      PyObject* setter = g_set_result;
      Ref value;
      if (*made) {
        value = std::move(**made);
        if (!value) value = Ref::borrow(Py_None);
      } else {
        setter = g_set_exception;
        value = std::move(made->error()).into_exception();
        if (!value) value = PyErr::fetch().into_exception();
      }
      Ref args = value ? Ref::steal(PyTuple_Pack(3, setter, d->future.get(), value.get())) : Ref();
      if (!args) {
        PyErr_Print();
      } else {
        schedule_on_loop(*d, args.get());
      }
    }
    outcome = nullptr;
    d.reset();
  }
  apply_deferred_releases();
}

// Runs the operation; whatever way it ends (an abort included), its frame
// and everything it held are gone before the delivery is scheduled, so a
// cancellation the caller observes comes after the operation has let go.
rt::Task<void> drive(std::shared_ptr<Delivery> d, rt::Task<PyOutcome> op) {
  PyOutcome outcome;
  try {
    outcome = co_await std::move(op);
  } catch (const std::exception& e) {
    outcome = [text = std::string(e.what())]() -> PyResult<Ref> { return Err(PyErr::panic(text)); };
  } catch (...) {
    outcome = []() -> PyResult<Ref> { return Err(PyErr::panic("native code failed with an unknown fault")); };
  }
  auto here = rt::Handle::current();
  if (!here) co_return;
  here->spawn_blocking([d = std::move(d), o = std::move(outcome)]() mutable { deliver(std::move(d), std::move(o)); });
}

// ---- private event loops

PyObject* g_dispatcher_loop = nullptr;  // strong, set once under the lock
PyObject* g_callback_loop = nullptr;    // strong, set once under the lock

constexpr const char* kDispatcherBootstrap =
    "import asyncio\n"
    "import threading\n"
    "_loop = asyncio.new_event_loop()\n"
    "def _runner():\n"
    "    asyncio.set_event_loop(_loop)\n"
    "    _loop.run_forever()\n"
    "threading.Thread(target=_runner, daemon=True, name='zor-py-async-dispatcher').start()\n";

PyResult<PyObject*> dispatcher_loop() {
  if (g_dispatcher_loop != nullptr) return g_dispatcher_loop;
  Ref ns = Ref::steal(PyDict_New());
  if (!ns) return Err(PyErr::fetch());
  if (PyDict_GetItemString(ns.get(), "__builtins__") == nullptr &&
      PyDict_SetItemString(ns.get(), "__builtins__", PyEval_GetBuiltins()) != 0)
    return Err(PyErr::fetch());
  Ref code = Ref::steal(Py_CompileString(kDispatcherBootstrap, "<string>", Py_file_input));
  if (!code) return Err(PyErr::fetch());
  Ref ran = Ref::steal(PyEval_EvalCode(code.get(), ns.get(), ns.get()));
  if (!ran) return Err(PyErr::fetch());
  PyObject* loop = PyDict_GetItemString(ns.get(), "_loop");  // borrowed
  if (loop == nullptr) return Err(PyErr::runtime("dispatcher_locals: _loop not captured by bootstrap script"));
  // Running the script lets other threads in; the first stored loop wins.
  if (g_dispatcher_loop == nullptr) {
    Py_INCREF(loop);
    g_dispatcher_loop = loop;
  }
  return g_dispatcher_loop;
}

struct HandlerSlot {
  std::mutex mu;
  std::optional<rt::oneshot::Sender<HandlerOutcome>> sender;  // guarded by mu
};

constexpr const char* kSlotCapsule = "zor.bridge.handler_slot";

void free_slot_capsule(PyObject* capsule) {
  delete static_cast<std::shared_ptr<HandlerSlot>*>(PyCapsule_GetPointer(capsule, kSlotCapsule));
}

HandlerOutcome fetched_outcome() {
  PyErr e = PyErr::fetch();
  Ref exc = std::move(e).into_exception();
  return HandlerOutcome{SharedRef::from(std::move(exc)), true};
}

// The outcome of the finished concurrent.futures.Future.
HandlerOutcome read_outcome(PyObject* future) {
  Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return fetched_outcome();
  const int c = PyObject_IsTrue(cancelled.get());
  if (c < 0) return fetched_outcome();
  if (c == 1) {
    Ref exc = PyErr::runtime("async handler coroutine was cancelled").into_exception();
    return HandlerOutcome{SharedRef::from(std::move(exc)), true};
  }
  Ref exc = Ref::steal(PyObject_CallMethod(future, "exception", nullptr));
  if (!exc) return fetched_outcome();
  if (exc.get() != Py_None) return HandlerOutcome{SharedRef::from(std::move(exc)), true};
  Ref result = Ref::steal(PyObject_CallMethod(future, "result", nullptr));
  if (!result) return fetched_outcome();
  return HandlerOutcome{SharedRef::from(std::move(result)), false};
}

// Done-callback of one dispatched coroutine's future.
PyObject* on_handler_done(PyObject* capsule, PyObject* future) {
  auto* slot = static_cast<std::shared_ptr<HandlerSlot>*>(PyCapsule_GetPointer(capsule, kSlotCapsule));
  if (slot == nullptr) return nullptr;
  HandlerOutcome outcome = read_outcome(future);
  std::optional<rt::oneshot::Sender<HandlerOutcome>> sender;
  {
    std::lock_guard<std::mutex> lk((*slot)->mu);
    sender.swap((*slot)->sender);
  }
  // A receiver that is gone hands the outcome back; it is discarded here,
  // with the lock held.
  if (sender) (void)sender->send(std::move(outcome));
  return PyTuple_New(0);
}

PyMethodDef g_on_handler_done_def = {"_zor_async_handler_done", on_handler_done, METH_O, nullptr};

}  // namespace

PyResult<void> init_async_bridge() {
  {
    std::lock_guard<std::mutex> lk(g_bridge_mu);
    if (g_bridge == nullptr) {
      try {
        rt::RuntimeOptions options;
        options.worker_threads = 0;
        options.max_blocking_threads = 512;
        options.name = "zor-py-async";
        g_bridge = new std::shared_ptr<rt::Runtime>(rt::Runtime::create(std::move(options)));
      } catch (const std::exception& e) {
        return Err(PyErr::runtime(std::string("async bridge init: ") + e.what()));
      }
    }
  }
  if (g_set_result == nullptr) {
    g_set_result = PyCFunction_New(&g_set_result_def, nullptr);
    if (g_set_result == nullptr) return Err(PyErr::fetch());
  }
  if (g_set_exception == nullptr) {
    g_set_exception = PyCFunction_New(&g_set_exception_def, nullptr);
    if (g_set_exception == nullptr) return Err(PyErr::fetch());
  }
  return load_awaitable_bootstrap();
}

std::shared_ptr<rt::Runtime> bridge_runtime() noexcept {
  std::lock_guard<std::mutex> lk(g_bridge_mu);
  return g_bridge ? *g_bridge : nullptr;
}

namespace {

// The operation started now, its future bound to `loop`.
PyResult<Ref> start_on_loop(const std::shared_ptr<rt::Runtime>& runtime, Ref loop, rt::Task<PyOutcome> op) {
  Ref contextvars = ZOR_TRY(import_module("contextvars"));
  Ref context = ZOR_TRY(call_method(contextvars.get(), "copy_context"));
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs || PyDict_SetItemString(kwargs.get(), "loop", loop.get()) != 0) return Err(PyErr::fetch());
  Ref no_args = Ref::steal(PyTuple_New(0));
  if (!no_args) return Err(PyErr::fetch());
  Ref future = Ref::steal(PyObject_Call(g_bridge_future_type, no_args.get(), kwargs.get()));
  if (!future) return Err(PyErr::fetch());

  auto signal = std::make_shared<CancelSignal>();
  auto* boxed = new std::shared_ptr<CancelSignal>(signal);
  Ref capsule = Ref::steal(PyCapsule_New(boxed, kCancelCapsule, free_cancel_capsule));
  if (!capsule) {
    delete boxed;
    return Err(PyErr::fetch());
  }
  Ref abort = Ref::steal(PyCFunction_New(&g_abort_def, capsule.get()));
  if (!abort || PyObject_SetAttrString(future.get(), "_zor_abort", abort.get()) != 0) return Err(PyErr::fetch());
  // A future cancelled past BridgeFuture.cancel still aborts the operation.
  Ref on_done = Ref::steal(PyCFunction_New(&g_on_done_def, capsule.get()));
  if (!on_done) return Err(PyErr::fetch());
  ZOR_TRY(call_method(future.get(), "add_done_callback", on_done.get()));

  auto d = std::make_shared<Delivery>();
  d->loop = SharedRef::from(std::move(loop));
  d->future = SharedRef::borrow(future.get());
  d->context = SharedRef::from(std::move(context));
  d->signal = signal;
  signal->attach(runtime->spawn(drive(std::move(d), std::move(op))));
  return future;
}

// The running loop of this thread, or an empty Ref when none runs.
PyResult<Ref> running_loop() {
  Ref asyncio = ZOR_TRY(import_module("asyncio"));
  Ref loop = ZOR_TRY(call_method(asyncio.get(), "_get_running_loop"));
  if (loop.get() == Py_None) return Ref();
  return loop;
}

// deferred's `start`: the held operation, started on the loop that now
// runs the coroutine.
PyObject* start_pending(PyObject* capsule, PyObject*) {
  return entry([capsule]() -> PyResult<Ref> {
    auto* pending = static_cast<PendingOperation*>(PyCapsule_GetPointer(capsule, kPendingCapsule));
    if (pending == nullptr) return Err(PyErr::fetch());
    if (!pending->op) return Err(PyErr::runtime("the operation has already been started"));
    auto runtime = bridge_runtime();
    if (!runtime) return Err(PyErr::runtime("async bridge not initialized"));
    Ref loop = ZOR_TRY(running_loop());
    if (!loop) return Err(PyErr::runtime("no running event loop"));
    rt::Task<PyOutcome> op = std::move(*pending->op);
    pending->op.reset();
    return start_on_loop(runtime, std::move(loop), std::move(op));
  });
}

PyMethodDef g_start_pending_def = {"_zor_bridge_start", start_pending, METH_NOARGS, nullptr};

}  // namespace

PyResult<Ref> spawn_awaitable(rt::Task<PyOutcome> op) {
  auto runtime = bridge_runtime();
  if (!runtime || g_set_result == nullptr || g_deferred == nullptr)
    return Err(PyErr::runtime("async bridge not initialized"));
  Ref loop = ZOR_TRY(running_loop());
  if (loop) return start_on_loop(runtime, std::move(loop), std::move(op));
  // No loop yet: a coroutine that starts the operation on the loop that
  // awaits it (asyncio.run(...) and the like).
  auto* pending = new PendingOperation{std::move(op)};
  Ref capsule = Ref::steal(PyCapsule_New(pending, kPendingCapsule, free_pending_capsule));
  if (!capsule) {
    delete pending;
    return Err(PyErr::fetch());
  }
  Ref start = Ref::steal(PyCFunction_New(&g_start_pending_def, capsule.get()));
  if (!start) return Err(PyErr::fetch());
  Ref coroutine = Ref::steal(PyObject_CallOneArg(g_deferred, start.get()));
  if (!coroutine) return Err(PyErr::fetch());
  return coroutine;
}

PyResult<AsyncHandlerResult> dispatch_async_handler(PyObject* coroutine) {
  PyObject* loop = ZOR_TRY(dispatcher_loop());
  Ref asyncio = ZOR_TRY(import_module("asyncio"));
  Ref future = ZOR_TRY(call_method(asyncio.get(), "run_coroutine_threadsafe", coroutine, loop));

  auto [tx, rx] = rt::oneshot::channel<HandlerOutcome>();
  auto slot = std::make_shared<HandlerSlot>();
  slot->sender.emplace(std::move(tx));
  auto* boxed = new std::shared_ptr<HandlerSlot>(slot);
  Ref capsule = Ref::steal(PyCapsule_New(boxed, kSlotCapsule, free_slot_capsule));
  if (!capsule) {
    delete boxed;
    return Err(PyErr::fetch());
  }
  Ref callback = Ref::steal(PyCFunction_New(&g_on_handler_done_def, capsule.get()));
  if (!callback) return Err(PyErr::fetch());
  ZOR_TRY(call_method(future.get(), "add_done_callback", callback.get()));
  return AsyncHandlerResult{std::move(rx), SharedRef::from(std::move(future))};
}

rt::Task<Result<SharedRef, PyErr>> await_async_handler(AsyncHandlerResult pending) {
  auto received = co_await pending.receiver.recv();
  pending.future.reset();
  if (!received) co_return Err(PyErr::runtime("async handler dispatcher channel closed before result"));
  if (received->is_exception) co_return Err(PyErr::from_shared(std::move(received->object)));
  co_return std::move(received->object);
}

namespace {

std::string failure_text(std::string_view label) {
  Ref exc = PyErr::fetch().into_exception();
  std::string text(label);
  text += ": ";
  text += exc ? describe_exception(exc.get()) : "unknown error";
  return text;
}

// The callback loop, started on first use.
Result<PyObject*, std::string> callback_loop(PyObject* asyncio) {
  if (g_callback_loop != nullptr) return g_callback_loop;
  constexpr std::string_view kInit = "async-loop init";
  Ref loop = Ref::steal(PyObject_CallMethod(asyncio, "new_event_loop", nullptr));
  if (!loop) return Err(failure_text(kInit));
  Ref threading = Ref::steal(PyImport_ImportModule("threading"));
  if (!threading) return Err(failure_text(kInit));
  Ref thread_type = Ref::steal(PyObject_GetAttrString(threading.get(), "Thread"));
  Ref run_forever = Ref::steal(PyObject_GetAttrString(loop.get(), "run_forever"));
  Ref args = Ref::steal(PyTuple_New(0));
  Ref kwargs = Ref::steal(PyDict_New());
  if (!thread_type || !run_forever || !args || !kwargs) return Err(failure_text(kInit));
  if (PyDict_SetItemString(kwargs.get(), "target", run_forever.get()) != 0 ||
      PyDict_SetItemString(kwargs.get(), "daemon", Py_True) != 0)
    return Err(failure_text(kInit));
  Ref thread = Ref::steal(PyObject_Call(thread_type.get(), args.get(), kwargs.get()));
  if (!thread) return Err(failure_text(kInit));
  Ref started = Ref::steal(PyObject_CallMethod(thread.get(), "start", nullptr));
  if (!started) return Err(failure_text(kInit));
  if (g_callback_loop == nullptr) g_callback_loop = loop.release();
  return g_callback_loop;
}

}  // namespace

Result<Ref, std::string> resolve_maybe_coroutine(PyObject* value, std::string_view context) {
  Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
  if (!inspect) return Err(failure_text(context));
  Ref is_coroutine = Ref::steal(PyObject_CallMethod(inspect.get(), "iscoroutine", "O", value));
  if (!is_coroutine) return Err(failure_text(context));
  const int yes = PyObject_IsTrue(is_coroutine.get());
  if (yes < 0) return Err(failure_text(context));
  if (yes == 0) return Ref::borrow(value);
  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return Err(failure_text(context));
  auto loop = callback_loop(asyncio.get());
  if (!loop) return Err(std::move(loop.error()));
  Ref future = Ref::steal(PyObject_CallMethod(asyncio.get(), "run_coroutine_threadsafe", "OO", value, *loop));
  if (!future) return Err(failure_text(context));
  Ref result = Ref::steal(PyObject_CallMethod(future.get(), "result", nullptr));
  if (!result) return Err(failure_text(context));
  return result;
}

}  // namespace zor::py
