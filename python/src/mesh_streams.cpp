// Streams from the blocking mesh class: opening a stream to a connected
// peer (the `ZorStream` handle), the three send policies, close by id, and
// the one mapping from a stream send failure to its Python exception.
#include "mesh_streams.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "binder.h"
#include "class_types.h"
#include "mesh/node.h"
#include "mesh/streams/stream_types.h"
#include "mesh_async.h"
#include "mesh_record.h"
#include "object.h"
#include "values.h"

namespace zor::py {

// ---- shared with the awaitable classes (mesh_streams.h)

PyErr stream_error_to_pyerr(const mesh::streams::StreamError& e) {
  using K = mesh::streams::StreamError::Kind;
  switch (e.kind) {
    case K::Backpressure: return PyErr::of(ExcId::BackpressureError, e.display());
    case K::NotConnected: return PyErr::of(ExcId::NotConnectedError, e.display());
    case K::SessionSuperseded: return PyErr::of(ExcId::SessionSupersededError, e.display());
    case K::EventTooLarge:
    case K::BatchTooLarge: return PyErr::value(e.display());
    case K::Transport: break;
  }
  return PyErr::runtime(e.display());
}

// "unknown reliability mode {}; expected \"fire_and_forget\" or \"reliable\"".
PyResult<bool> parse_reliability(const std::optional<std::string>& text) {
  if (!text || *text == "fire_and_forget") return false;
  if (*text == "reliable") return true;
  return Err(PyErr::value("unknown reliability mode " + *text + "; expected \"fire_and_forget\" or \"reliable\""));
}

PyResult<OpenStreamArgs> convert_open_stream_args(const std::array<PyObject*, 5>& a) {
  OpenStreamArgs out;
  out.peer = ZOR_TRY(req_int<uint64_t>(a[0], "peer_node_id"));
  out.stream = ZOR_TRY(req_int<uint64_t>(a[1], "stream_id"));
  out.reliability = ZOR_TRY(opt_str(a[2], "reliability"));
  out.window = ZOR_TRY(opt_int<uint32_t>(a[3], "window_bytes")).value_or(65536);
  out.weight = ZOR_TRY(opt_int<uint8_t>(a[4], "fairness_weight")).value_or(1);
  return out;
}

PyResult<mesh::streams::StreamHandle> open_stream_on(const mesh::MeshNode& node, const OpenStreamArgs& a) {
  mesh::streams::StreamOpenConfig config;
  config.reliable = ZOR_TRY(parse_reliability(a.reliability));
  config.window_bytes = a.window;
  config.fairness_weight = a.weight == 0 ? 1 : a.weight;
  auto opened = node.open_stream(a.peer, a.stream, config);
  if (!opened) return Err(PyErr::runtime("open_stream: " + opened.error().display()));
  return *opened;
}

void close_stream_by_id(const mesh::MeshNode& node, uint64_t peer, uint64_t stream) {
  // Closed by id in the peer's current session: look the stream's current
  // registration up through an idempotent open, which creates nothing new
  // only when the stream exists; without a session there is nothing to do.
  if (!node.stream_stats(peer, stream)) return;
  auto current = node.open_stream(peer, stream, mesh::streams::StreamOpenConfig{});
  if (current) (void)node.close_stream(*current);
}

// The payloads of a send: any sequence but a text, each item bytes,
// bytearray or a sequence of ints 0..255 (a text refused). Copied before
// anything is sent; every buffer is sized by what the item holds.
PyResult<std::vector<Bytes>> events_arg(PyObject* v) {
  constexpr const char* name = "events";
  if (v == nullptr || PyUnicode_Check(v) || !PySequence_Check(v)) return Err(not_instance(v, "Sequence", name));
  Ref fast = Ref::steal(PySequence_Fast(v, "events must be a sequence"));
  if (!fast) return Err(PyErr::fetch());
  std::vector<Bytes> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);
    // bytes, the common case, straight into one shared buffer.
    if (PyBytes_Check(item)) {
      out.push_back(Bytes::copy_from(std::span<const uint8_t>(
          reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(item)), static_cast<size_t>(PyBytes_GET_SIZE(item)))));
      continue;
    }
    out.push_back(Bytes::from_vector(ZOR_TRY(byte_string(item, name))));
  }
  return out;
}

rt::Task<Result<void, mesh::streams::StreamError>> run_send(std::shared_ptr<mesh::MeshNode> node,
                                                            mesh::streams::StreamHandle handle,
                                                            std::vector<Bytes> events,
                                                            std::optional<uint64_t> retries) {
  if (retries) co_return co_await node->send_with_retry(std::move(handle), std::move(events), *retries);
  co_return co_await node->send_on_stream(std::move(handle), std::move(events));
}

namespace {

// A `ZorStream`: the ids and the node's handle, fixed at creation. It holds
// no node: sends go through a `ZorMesh`.
struct StreamRecord {
  mesh::streams::StreamHandle handle;
};

template <size_t N>
PyResult<void> bind_method(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           Bound<N>& out) {
  return bind_fast(sig, args, nargs, kwnames, out);
}

PyResult<mesh::streams::StreamHandle> stream_arg(PyObject* v) {
  PyTypeObject* type = type_object(ClassId::ZorStream);
  if (type == nullptr) return Err(PyErr::fetch());
  if (v == nullptr || Py_TYPE(v) != type) return Err(not_instance(v, "ZorStream", "stream"));
  return record<StreamRecord>(v).handle;
}

// The common tail of the three sends (arguments converted by the caller):
// the node check, then the send with the interpreter lock released.
PyResult<Ref> send(MeshRecord& m, mesh::streams::StreamHandle handle, std::vector<Bytes> events,
                   std::optional<uint64_t> retries) {
  auto node = ZOR_TRY(live_node(m));
  auto done = ZOR_TRY(
      m.runtime->block_on(run_send(std::move(node), std::move(handle), std::move(events), retries), Gil::Release));
  if (!done) return Err(stream_error_to_pyerr(done.error()));
  return none();
}

// send_blocking's fixed retry budget.
constexpr uint64_t kBlockingRetries = 4096;
constexpr uint32_t kDefaultRetries = 8;

const Param kOpenParams[] = {
    {"peer_node_id", true}, {"stream_id", true}, {"reliability"}, {"window_bytes"}, {"fairness_weight"}};
const Signature kOpenSig{"ZorMesh.open_stream()", kOpenParams};

const Param kIdsParams[] = {{"peer_node_id", true}, {"stream_id", true}};
const Signature kCloseSig{"ZorMesh.close_stream()", kIdsParams};

const Param kSendParams[] = {{"stream", true}, {"events", true}};
const Signature kSendSig{"ZorMesh.send_on_stream()", kSendParams};
const Signature kBlockingSig{"ZorMesh.send_blocking()", kSendParams};
const Param kRetryParams[] = {{"stream", true}, {"events", true}, {"max_retries"}};
const Signature kRetrySig{"ZorMesh.send_with_retry()", kRetryParams};

PyObject* stream_get_peer(PyObject* self, void*) {
  return with_shared<StreamRecord>(self, [](StreamRecord& s) { return to_py_u64(s.handle.peer_node_id); });
}
PyObject* stream_get_id(PyObject* self, void*) {
  return with_shared<StreamRecord>(self, [](StreamRecord& s) { return to_py_u64(s.handle.stream_id); });
}

PyObject* stream_repr(PyObject* self) {
  return with_shared<StreamRecord>(self, [](StreamRecord& s) {
    return to_py_str("ZorStream(peer_node_id=" + hex_id(s.handle.peer_node_id) + ", stream_id=" +
                     hex_id(s.handle.stream_id) + ")");
  });
}

PyGetSetDef g_stream_getset[] = {
    {"peer_node_id", stream_get_peer, nullptr, "The peer's node id.", nullptr},
    {"stream_id", stream_get_id, nullptr, "The stream id.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_stream_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<StreamRecord>)},
    {Py_tp_repr, reinterpret_cast<void*>(&stream_repr)},
    {Py_tp_getset, g_stream_getset},
    {Py_tp_doc, const_cast<char*>("Handle to an open stream. Opaque to Python callers.\n\nAsync equivalent: "
                                 ":class:`AsyncZorStream` \u2014 awaitable\n`send` / `send_with_retry` / "
                                 "`send_blocking`.")},
    {0, nullptr},
};

PyType_Spec g_stream_spec = {
    "builtins.ZorStream", sizeof(Object<StreamRecord>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_stream_slots};

}  // namespace

PyObject* mesh_open_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<5> a;
    ZOR_TRY(bind_method(kOpenSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<MeshRecord>(self));
    OpenStreamArgs open = ZOR_TRY(convert_open_stream_args(a));
    auto node = ZOR_TRY(live_node(record<MeshRecord>(self)));
    auto opened = ZOR_TRY(open_stream_on(*node, open));
    return make_object<StreamRecord>(ClassId::ZorStream, StreamRecord{opened});
  });
}

PyObject* mesh_close_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<2> a;
    ZOR_TRY(bind_method(kCloseSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<MeshRecord>(self));
    const uint64_t peer = ZOR_TRY(req_int<uint64_t>(a[0], "peer_node_id"));
    const uint64_t stream = ZOR_TRY(req_int<uint64_t>(a[1], "stream_id"));
    auto node = ZOR_TRY(live_node(record<MeshRecord>(self)));
    close_stream_by_id(*node, peer, stream);
    return none();
  });
}

PyObject* mesh_send_on_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<2> a;
    ZOR_TRY(bind_method(kSendSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<MeshRecord>(self));
    auto handle = ZOR_TRY(stream_arg(a[0]));
    auto events = ZOR_TRY(events_arg(a[1]));
    return send(record<MeshRecord>(self), std::move(handle), std::move(events), std::nullopt);
  });
}

PyObject* mesh_send_with_retry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<3> a;
    ZOR_TRY(bind_method(kRetrySig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<MeshRecord>(self));
    auto handle = ZOR_TRY(stream_arg(a[0]));
    auto events = ZOR_TRY(events_arg(a[1]));
    const uint32_t retries = ZOR_TRY(opt_int<uint32_t>(a[2], "max_retries")).value_or(kDefaultRetries);
    return send(record<MeshRecord>(self), std::move(handle), std::move(events), retries);
  });
}

PyObject* mesh_send_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<2> a;
    ZOR_TRY(bind_method(kBlockingSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<MeshRecord>(self));
    auto handle = ZOR_TRY(stream_arg(a[0]));
    auto events = ZOR_TRY(events_arg(a[1]));
    return send(record<MeshRecord>(self), std::move(handle), std::move(events), kBlockingRetries);
  });
}

namespace specs {
PyType_Spec& zor_stream() { return g_stream_spec; }
}  // namespace specs

}  // namespace zor::py
