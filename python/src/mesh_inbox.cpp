// The stream receive side from Python: `ZorMesh.open_stream_inbox`, the
// `StreamInbox` class over the node's inbox, and `StreamData`, one event
// with the node id of the session that authenticated it.
//
// The inbox holds no node: the node's handler table holds the inbox, and
// closing (or releasing the object) removes exactly this registration.
// Its queue grows with what arrives, up to its capacity; nothing is
// reserved by the capacity the caller names.
#include "mesh_inbox.h"

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "binder.h"
#include "class_types.h"
#include "mesh/node.h"
#include "mesh/streams/stream_inbox.h"
#include "mesh_record.h"
#include "object.h"
#include "values.h"

namespace zor::py {

namespace {

struct InboxRecord {
  std::shared_ptr<mesh::streams::StreamInbox> inbox;
  uint64_t stream_id = 0;

  InboxRecord(std::shared_ptr<mesh::streams::StreamInbox> i, uint64_t s) : inbox(std::move(i)), stream_id(s) {}
  InboxRecord(const InboxRecord&) = delete;
  InboxRecord& operator=(const InboxRecord&) = delete;
  // A forgotten inbox unregisters itself, so the stream id can be opened again.
  ~InboxRecord() {
    if (inbox) inbox->close();
  }
};

struct DataRecord {
  std::string payload;
  uint64_t peer_node_id = 0;
  uint64_t stream_id = 0;
};

std::string hex_id(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%#" PRIx64, v);
  return v == 0 ? std::string("0x0") : std::string(buf);
}

template <size_t N>
PyResult<void> bind_method(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           Bound<N>& out) {
  return bind_fast(sig, args, nargs, kwnames, out);
}

PyResult<Ref> data_object(std::optional<mesh::StreamData> d) {
  if (!d) return none();
  DataRecord r;
  r.payload.assign(reinterpret_cast<const char*>(d->payload.data()), d->payload.size());
  r.peer_node_id = d->peer_node_id;
  r.stream_id = d->stream_id;
  d.reset();  // the node's shared buffer goes now
  return make_object<DataRecord>(ClassId::StreamData, std::move(r));
}

// ---- StreamInbox

const Param kRecvParams[] = {{"timeout_ms"}};
const Signature kRecvSig{"StreamInbox.recv()", kRecvParams};

// One slice of an untimed wait, after which pending signals are checked.
constexpr uint32_t kSliceNanos = 200'000'000;

PyObject* inbox_recv(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<1> a;
    ZOR_TRY(bind_method(kRecvSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<InboxRecord>(self));
    const std::optional<uint64_t> timeout = ZOR_TRY(opt_int<uint64_t>(a[0], "timeout_ms"));
    auto inbox = record<InboxRecord>(self).inbox;
    if (timeout) {
      std::optional<mesh::StreamData> got;
      {
        GilRelease released;
        got = inbox->recv(*timeout / 1000, static_cast<uint32_t>((*timeout % 1000) * 1'000'000));
      }
      return data_object(std::move(got));
    }
    for (;;) {
      std::optional<mesh::StreamData> got;
      {
        GilRelease released;
        got = inbox->recv(0, kSliceNanos);
      }
      if (got) return data_object(std::move(got));
      if (inbox->closed()) return none();
      if (PyErr_CheckSignals() != 0) return Err(PyErr::fetch());
    }
  });
}

PyObject* inbox_try_recv(PyObject* self, PyObject*) {
  return with_shared<InboxRecord>(self, [](InboxRecord& r) { return data_object(r.inbox->try_recv()); });
}

PyObject* inbox_close(PyObject* self, PyObject*) {
  return with_shared<InboxRecord>(self, [](InboxRecord& r) -> PyResult<Ref> {
    const bool was_closed = r.inbox->closed();
    r.inbox->close();
    return to_py_bool(!was_closed);
  });
}

PyObject* inbox_enter(PyObject* self, PyObject*) {
  return with_shared<InboxRecord>(self, [self](InboxRecord&) -> PyResult<Ref> { return Ref::borrow(self); });
}

PyObject* inbox_exit(PyObject* self, PyObject* const*, Py_ssize_t, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0)
      return Err(PyErr::type("StreamInbox.__exit__() takes no keyword arguments"));
    Borrow borrow = ZOR_TRY(borrow_shared<InboxRecord>(self));
    record<InboxRecord>(self).inbox->close();
    return Ref::borrow(Py_False);
  });
}

PyObject* inbox_get_stream_id(PyObject* self, void*) {
  return with_shared<InboxRecord>(self, [](InboxRecord& r) { return to_py_u64(r.stream_id); });
}
PyObject* inbox_get_dropped(PyObject* self, void*) {
  return with_shared<InboxRecord>(self, [](InboxRecord& r) { return to_py_u64(r.inbox->dropped()); });
}

#define ZOR_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS

PyMethodDef g_inbox_methods[] = {
    {"recv", ZOR_FASTCALL(inbox_recv),
     "recv($self, timeout_ms=None)\n--\n\nThe next event, or ``None`` on timeout or once closed.\n\n"
     "``timeout_ms=None`` waits until an event arrives or the inbox\nis closed. The GIL is released while waiting, "
     "and a wait\nwithout a timeout still answers ``KeyboardInterrupt``."},
    {"try_recv", inbox_try_recv, METH_NOARGS,
     "try_recv($self)\n--\n\nThe next event if one is waiting; never blocks."},
    {"close", inbox_close, METH_NOARGS,
     "close($self)\n--\n\nStop receiving. Idempotent; ``True`` only for the call that\nclosed it."},
    {"__enter__", inbox_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", ZOR_FASTCALL(inbox_exit), "__exit__($self, *_args)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_inbox_getset[] = {
    {"stream_id", inbox_get_stream_id, nullptr, "The stream this inbox receives.", nullptr},
    {"dropped", inbox_get_dropped, nullptr, "Events dropped because ``capacity`` were already waiting.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_inbox_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<InboxRecord>)},
    {Py_tp_methods, g_inbox_methods},
    {Py_tp_getset, g_inbox_getset},
    {Py_tp_doc, const_cast<char*>(
                    "Every event on one stream, each with its authenticated sender —\nwhat ``poll`` cannot give you "
                    "(its events have no sender).\n\nReturned by :meth:`ZorMesh.open_stream_inbox`. Events queue "
                    "here\nuntil :meth:`recv` takes them; at most ``capacity`` wait, and an\nevent arriving beyond "
                    "that is dropped and counted in\n:attr:`dropped` rather than stalling the mesh. :meth:`close` (or\n"
                    "leaving a ``with`` block) stops it, and the stream's events go\nback to ``poll``.")},
    {0, nullptr},
};

PyType_Spec g_inbox_spec = {
    "_zor.StreamInbox", sizeof(Object<InboxRecord>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_inbox_slots};

// ---- StreamData

PyObject* data_get_peer(PyObject* self, void*) {
  return with_shared<DataRecord>(self, [](DataRecord& d) { return to_py_u64(d.peer_node_id); });
}
PyObject* data_get_stream(PyObject* self, void*) {
  return with_shared<DataRecord>(self, [](DataRecord& d) { return to_py_u64(d.stream_id); });
}
PyObject* data_get_payload(PyObject* self, void*) {
  return with_shared<DataRecord>(self, [](DataRecord& d) {
    return owned(PyBytes_FromStringAndSize(d.payload.data(), static_cast<Py_ssize_t>(d.payload.size())));
  });
}

PyObject* data_repr(PyObject* self) {
  return with_shared<DataRecord>(self, [](DataRecord& d) {
    return to_py_str("StreamData(peer_node_id=" + hex_id(d.peer_node_id) + ", stream_id=" + hex_id(d.stream_id) +
                     ", payload=<" + std::to_string(d.payload.size()) + " bytes>)");
  });
}

PyGetSetDef g_data_getset[] = {
    {"peer_node_id", data_get_peer, nullptr, "The node id of the session the event arrived on.", nullptr},
    {"stream_id", data_get_stream, nullptr, "The stream the event arrived on.", nullptr},
    {"payload", data_get_payload, nullptr, "The event's bytes.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_data_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<DataRecord>)},
    {Py_tp_repr, reinterpret_cast<void*>(&data_repr)},
    {Py_tp_getset, g_data_getset},
    {Py_tp_doc, const_cast<char*>("One event from a :class:`StreamInbox`, with the peer whose\nsession authenticated it — never "
                                  "a value the packet carries.")},
    {0, nullptr},
};

PyType_Spec g_data_spec = {
    "_zor.StreamData", sizeof(Object<DataRecord>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_data_slots};

const Param kOpenInboxParams[] = {{"stream_id", true}, {"capacity"}};
const Signature kOpenInboxSig{"ZorMesh.open_stream_inbox()", kOpenInboxParams};

constexpr uint64_t kDefaultCapacity = 4096;

}  // namespace

PyObject* mesh_open_stream_inbox(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<2> a;
    ZOR_TRY(bind_method(kOpenInboxSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<MeshRecord>(self));
    const uint64_t stream = ZOR_TRY(req_int<uint64_t>(a[0], "stream_id"));
    const uint64_t capacity = ZOR_TRY(opt_int<uint64_t>(a[1], "capacity")).value_or(kDefaultCapacity);
    auto node = ZOR_TRY(live_node(record<MeshRecord>(self)));
    auto inbox = node->register_stream_inbox(stream, capacity);
    if (!inbox)
      return Err(PyErr::runtime("open_stream_inbox: stream " + hex_id(stream) + " already has a receiver"));
    return make_object<InboxRecord>(ClassId::StreamInbox, std::move(inbox), stream);
  });
}

namespace specs {
PyType_Spec& stream_inbox() { return g_inbox_spec; }
PyType_Spec& stream_data() { return g_data_spec; }
}  // namespace specs

}  // namespace zor::py
