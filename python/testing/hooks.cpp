// Hooks that let the test suite drive the module's own machinery (the async
// bridge, the handler dispatcher, the coroutine resolver, runtime threads,
// shared error values, borrow flags) without a subsystem that uses them.
// They live only in the test suite's module `_zor_testing`, never in `_zor`.
#include "hooks.h"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>

#include "async_bridge.h"
#include "binder.h"
#include "conversions.h"
#include "gil.h"
#include "mesh_channels.h"
#include "object.h"
#include "rt/time.h"
#include "values.h"

namespace zor::py {

namespace {

#define ZOR_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS

// ---- sleep: an awaitable whose native task can be watched

std::atomic<uint64_t> g_started{0};
std::atomic<uint64_t> g_completed{0};
std::atomic<uint64_t> g_dropped{0};

// Counts a task frame that goes away before its work completed (aborted).
struct DropWatch {
  bool completed = false;
  ~DropWatch() {
    if (!completed) g_dropped.fetch_add(1);
  }
};

rt::Task<PyOutcome> sleep_task(uint64_t ms, std::shared_ptr<SharedRef> value) {
  DropWatch watch;
  g_started.fetch_add(1);
  co_await rt::sleep(std::chrono::milliseconds(ms));
  watch.completed = true;
  g_completed.fetch_add(1);
  co_return PyOutcome([value]() -> PyResult<Ref> { return *value ? value->to_ref() : Ref::borrow(Py_None); });
}

const Param kSleepParams[] = {{"ms", true}, {"value"}};
const Signature kSleepSig{"sleep()", kSleepParams};

PyObject* t_sleep(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<2> a;
    ZOR_TRY(bind_fast(kSleepSig, args, nargs, kwnames, a));
    const uint64_t ms = ZOR_TRY(req_int<uint64_t>(a[0], "ms"));
    auto value = std::make_shared<SharedRef>(absent(a[1]) ? SharedRef() : SharedRef::borrow(a[1]));
    return spawn_awaitable(sleep_task(ms, std::move(value)));
  });
}

PyObject* t_counters(PyObject*, PyObject*) {
  return entry([]() -> PyResult<Ref> {
    return owned(Py_BuildValue("{s:K,s:K,s:K}", "started", static_cast<unsigned long long>(g_started.load()),
                               "completed", static_cast<unsigned long long>(g_completed.load()), "dropped",
                               static_cast<unsigned long long>(g_dropped.load())));
  });
}

// ---- fail: an awaitable whose native task fails or faults

rt::Task<PyOutcome> fail_task(bool fault) {
  co_await rt::yield_now();
  if (fault) throw std::runtime_error("probe fault");
  co_return PyOutcome([]() -> PyResult<Ref> { return Err(PyErr::value("probe failure")); });
}

PyObject* t_fail(PyObject*, PyObject* arg) {
  return entry([&]() -> PyResult<Ref> {
    auto fault = ZOR_TRY(opt_bool(arg, "fault"));
    return spawn_awaitable(fail_task(fault.value_or(false)));
  });
}

// ---- dispatch: a handler coroutine through the dispatcher loop

rt::Task<PyOutcome> wait_handler(AsyncHandlerResult pending, std::optional<uint64_t> timeout_ms) {
  std::optional<Result<SharedRef, PyErr>> r;
  if (timeout_ms) {
    auto timed = co_await rt::timeout(std::chrono::milliseconds(*timeout_ms), await_async_handler(std::move(pending)));
    if (!timed) {
      co_return PyOutcome([]() -> PyResult<Ref> { return Err(PyErr::runtime("handler wait timed out")); });
    }
    r.emplace(std::move(*timed));
  } else {
    r.emplace(co_await await_async_handler(std::move(pending)));
  }
  auto shared = std::make_shared<Result<SharedRef, PyErr>>(std::move(*r));
  co_return PyOutcome([shared]() -> PyResult<Ref> {
    if (!*shared) return Err(std::move(shared->error()));
    return (*shared)->to_ref();
  });
}

const Param kDispatchParams[] = {{"coroutine", true}, {"timeout_ms"}};
const Signature kDispatchSig{"dispatch()", kDispatchParams};

PyObject* t_dispatch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<2> a;
    ZOR_TRY(bind_fast(kDispatchSig, args, nargs, kwnames, a));
    auto timeout = ZOR_TRY(opt_int<uint64_t>(a[1], "timeout_ms"));
    AsyncHandlerResult pending = ZOR_TRY(dispatch_async_handler(a[0]));
    return spawn_awaitable(wait_handler(std::move(pending), timeout));
  });
}

// ---- resolve: resolve_maybe_coroutine as a blob callback would use it

const Param kResolveParams[] = {{"value", true}, {"label", true}};
const Signature kResolveSig{"resolve()", kResolveParams};

PyObject* t_resolve(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<2> a;
    ZOR_TRY(bind_fast(kResolveSig, args, nargs, kwnames, a));
    std::string label = ZOR_TRY(req_str(a[1], "label"));
    auto r = resolve_maybe_coroutine(a[0], label);
    if (!r) return Err(PyErr::of(ExcId::BlobError, "blob backend error: " + r.error()));
    return std::move(*r);
  });
}

// ---- run_on_runtime_thread: call a Python function from a runtime thread

struct CallOutcome {
  std::optional<Result<SharedRef, PyErr>> result;
};

PyObject* t_run_on_runtime_thread(PyObject*, PyObject* fn) {
  return entry([&]() -> PyResult<Ref> {
    auto runtime = bridge_runtime();
    if (!runtime) return Err(PyErr::runtime("async bridge not initialized"));
    auto outcome = std::make_shared<CallOutcome>();
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    auto callee = std::make_shared<SharedRef>(SharedRef::borrow(fn));
    runtime->spawn_blocking([outcome, done, callee]() {
      if (auto gil = GilScope::enter()) {
        PyObject* r = PyObject_CallNoArgs(callee->get());
        if (r == nullptr)
          outcome->result.emplace(Err(PyErr::fetch()));
        else
          outcome->result.emplace(SharedRef::steal(r));
        callee->reset();
      } else {
        outcome->result.emplace(Err(PyErr::runtime("the interpreter is exiting")));
      }
      done->set_value();
    });
    {
      GilRelease released;
      finished.wait();
    }
    if (!*outcome->result) return Err(std::move(outcome->result->error()));
    return (*outcome->result)->to_ref();
  });
}

// ---- error: the shared error values

const Param kErrorParams[] = {{"kind", true}, {"text"}};
const Signature kErrorSig{"error()", kErrorParams};

PyObject* t_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<2> a;
    ZOR_TRY(bind_fast(kErrorSig, args, nargs, kwnames, a));
    std::string kind = ZOR_TRY(req_str(a[0], "kind"));
    std::optional<std::string> text = ZOR_TRY(opt_str(a[1], "text"));
    if (kind == "snapshot_decode") return Err(snapshot_decode_error());
    if (kind == "identity") return Err(identity_error(text.value_or("")));
    // A channel operation's failure of the connection kind carrying `text`,
    // or the shut-down adapter's, as the channel methods raise them.
    if (kind == "channel") return Err(channel_error_to_pyerr(bus::AdapterError::connection(text.value_or(""))));
    if (kind == "channel_shut_down") return Err(channel_error_to_pyerr(bus::AdapterError::shut_down()));
    return Err(PyErr::value("unknown error kind: " + kind));
  });
}

// ---- hold_borrow: a borrow held while Python code runs

const Param kHoldParams[] = {{"obj", true}, {"exclusive", true}, {"fn", true}};
const Signature kHoldSig{"hold_borrow()", kHoldParams};

PyObject* t_hold_borrow(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<3> a;
    ZOR_TRY(bind_fast(kHoldSig, args, nargs, kwnames, a));
    if (!is_module_object(a[0])) return Err(PyErr::type("not an object of a _zor class"));
    auto exclusive = ZOR_TRY(opt_bool(a[1], "exclusive"));
    BorrowFlag& flag = borrow_flag_of(a[0]);
    Borrow held = ZOR_TRY(exclusive.value_or(false) ? Borrow::exclusive(flag) : Borrow::shared(flag));
    return owned(PyObject_CallNoArgs(a[2]));
  });
}

PyMethodDef g_testing_methods[] = {
    {"hold_borrow", ZOR_FASTCALL(t_hold_borrow),
     "hold_borrow(obj, exclusive, fn)\n--\n\nCalls fn() while holding a borrow of obj."},
    {"sleep", ZOR_FASTCALL(t_sleep), "sleep(ms, value=None)\n--\n\nAn awaitable that resolves to value after ms."},
    {"counters", t_counters, METH_NOARGS, "counters()\n--\n\nStarted, completed and dropped sleep tasks."},
    {"fail", t_fail, METH_O, "fail(fault)\n--\n\nAn awaitable whose task fails (ValueError) or faults."},
    {"dispatch", ZOR_FASTCALL(t_dispatch),
     "dispatch(coroutine, timeout_ms=None)\n--\n\nRuns a handler coroutine on the dispatcher loop."},
    {"resolve", ZOR_FASTCALL(t_resolve), "resolve(value, label)\n--\n\nresolve_maybe_coroutine."},
    {"run_on_runtime_thread", t_run_on_runtime_thread, METH_O,
     "run_on_runtime_thread(fn)\n--\n\nCalls fn() on a blocking thread of the bridge runtime."},
    {"error", ZOR_FASTCALL(t_error), "error(kind, text=None)\n--\n\nRaises a shared error value."},
    {nullptr, nullptr, 0, nullptr},
};

#undef ZOR_FASTCALL

}  // namespace

PyResult<void> add_testing_hooks(PyObject* module) {
  if (PyModule_AddFunctions(module, g_testing_methods) != 0) return Err(PyErr::fetch());
  return add_mesh_bench_hook(module);
}

}  // namespace zor::py
