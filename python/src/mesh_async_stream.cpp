// `AsyncZorStream`: the awaitable sibling of `ZorStream`. It holds the
// node's stream handle (fixed at open) and its own reference to the node,
// so its sends need no mesh object. The handle decides what a send reaches:
// a replaced session or a closed stream fails the send, never the object.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "binder.h"
#include "class_types.h"
#include "mesh/node.h"
#include "mesh_async.h"
#include "mesh_streams.h"
#include "object.h"
#include "values.h"

namespace zor::py {

namespace {

struct AsyncStreamRecord {
  std::shared_ptr<mesh::MeshNode> node;
  mesh::streams::StreamHandle handle;
};

// send_blocking's fixed retry budget and send_with_retry's default.
constexpr uint64_t kBlockingRetries = 4096;
constexpr uint32_t kDefaultRetries = 8;

rt::Task<PyOutcome> send_op(std::shared_ptr<mesh::MeshNode> node, mesh::streams::StreamHandle handle,
                            std::vector<Bytes> events, std::optional<uint64_t> retries) {
  auto done = co_await run_send(std::move(node), std::move(handle), std::move(events), retries);
  if (!done) {
    // Named before co_return (see rt/task.h on g++ 12).
    PyOutcome out = [error = std::move(done.error())]() -> PyResult<Ref> { return Err(stream_error_to_pyerr(error)); };
    co_return out;
  }
  co_return resolve_none();
}

PyResult<Ref> start_send(PyObject* self, PyObject* events_obj, std::optional<uint64_t> retries) {
  // Converted before any awaitable exists: a bad batch raises at the call.
  auto events = ZOR_TRY(events_arg(events_obj));
  AsyncStreamRecord& s = record<AsyncStreamRecord>(self);
  return spawn_awaitable(send_op(s.node, s.handle, std::move(events), retries));
}

const Param kSendParams[] = {{"events", true}};
const Signature kSendSig{"AsyncZorStream.send()", kSendParams};
const Signature kBlockingSig{"AsyncZorStream.send_blocking()", kSendParams};
const Param kRetryParams[] = {{"events", true}, {"max_retries"}};
const Signature kRetrySig{"AsyncZorStream.send_with_retry()", kRetryParams};

PyObject* async_stream_send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<1> a;
    ZOR_TRY(bind_fast(kSendSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<AsyncStreamRecord>(self));
    return start_send(self, a[0], std::nullopt);
  });
}

PyObject* async_stream_send_with_retry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<2> a;
    ZOR_TRY(bind_fast(kRetrySig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<AsyncStreamRecord>(self));
    // The events first, then the retry budget (the blocking twin's order).
    auto events = ZOR_TRY(events_arg(a[0]));
    const uint32_t retries = ZOR_TRY(opt_int<uint32_t>(a[1], "max_retries")).value_or(kDefaultRetries);
    AsyncStreamRecord& s = record<AsyncStreamRecord>(self);
    return spawn_awaitable(send_op(s.node, s.handle, std::move(events), retries));
  });
}

PyObject* async_stream_send_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<1> a;
    ZOR_TRY(bind_fast(kBlockingSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<AsyncStreamRecord>(self));
    return start_send(self, a[0], kBlockingRetries);
  });
}

PyObject* async_stream_get_peer(PyObject* self, void*) {
  return with_shared<AsyncStreamRecord>(self, [](AsyncStreamRecord& s) { return to_py_u64(s.handle.peer_node_id); });
}

PyObject* async_stream_get_id(PyObject* self, void*) {
  return with_shared<AsyncStreamRecord>(self, [](AsyncStreamRecord& s) { return to_py_u64(s.handle.stream_id); });
}

PyObject* async_stream_repr(PyObject* self) {
  return with_shared<AsyncStreamRecord>(self, [](AsyncStreamRecord& s) {
    return to_py_str("AsyncZorStream(peer_node_id=" + hex_id(s.handle.peer_node_id) +
                     ", stream_id=" + hex_id(s.handle.stream_id) + ")");
  });
}

#define ZOR_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS

PyMethodDef g_async_stream_methods[] = {
    {"send", ZOR_FASTCALL(async_stream_send),
     "send($self, events)\n--\n\nSend a batch on the stream; an awaitable. A full window raises "
     "BackpressureError at once."},
    {"send_with_retry", ZOR_FASTCALL(async_stream_send_with_retry),
     "send_with_retry($self, events, max_retries=8)\n--\n\nSend a batch, retrying a full window with "
     "exponential backoff; an awaitable."},
    {"send_blocking", ZOR_FASTCALL(async_stream_send_blocking),
     "send_blocking($self, events)\n--\n\nSend a batch, retrying a full window up to 4096 times; an awaitable."},
    {nullptr, nullptr, 0, nullptr},
};

#undef ZOR_FASTCALL

PyGetSetDef g_async_stream_getset[] = {
    {"peer_node_id", async_stream_get_peer, nullptr, "The peer's node id.", nullptr},
    {"stream_id", async_stream_get_id, nullptr, "The stream id.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kAsyncStreamDoc =
    "Async sibling of [`ZorStream`]. Same opaque handle to a\nlogical stream; awaitable `send*` methods live here "
    "so users\ncan write ``await stream.send(payloads)`` directly instead\nof routing through "
    "`AsyncZorMesh.send_on_stream(...)`.\n\nSync equivalent: :class:`ZorStream`.";

PyType_Slot g_async_stream_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<AsyncStreamRecord>)},
    {Py_tp_repr, reinterpret_cast<void*>(&async_stream_repr)},
    {Py_tp_methods, g_async_stream_methods},
    {Py_tp_getset, g_async_stream_getset},
    {Py_tp_doc, const_cast<char*>(kAsyncStreamDoc)},
    {0, nullptr},
};

PyType_Spec g_async_stream_spec = {
    "_zor.AsyncZorStream", sizeof(Object<AsyncStreamRecord>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_async_stream_slots};

}  // namespace

PyResult<Ref> new_async_stream(std::shared_ptr<mesh::MeshNode> node, mesh::streams::StreamHandle handle) {
  return make_object<AsyncStreamRecord>(ClassId::AsyncZorStream, AsyncStreamRecord{std::move(node), std::move(handle)});
}

namespace specs {
PyType_Spec& async_zor_stream() { return g_async_stream_spec; }
}  // namespace specs

}  // namespace zor::py
