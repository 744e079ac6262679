// `AsyncZorMesh`: the awaitable twin of `ZorMesh` over the very same node.
//
// The object holds two shared references taken from its source `ZorMesh`
// and never replaced: the node and the poll cursor (so polls through either
// twin continue one rotation). It holds no runtime of its own: the node
// keeps the runtime its socket and loops run on, so dropping the source
// `ZorMesh` leaves this object and the node working. It has no shut-down
// state: after a shutdown (its own or the source's) its methods reach the
// stopped node and report what the node reports.
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "async_bridge.h"
#include "base/hex.h"
#include "binder.h"
#include "class_types.h"
#include "bus/adapter.h"
#include "identity/entity.h"
#include "identity/token.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh_async.h"
#include "mesh_channels.h"
#include "mesh_common.h"
#include "mesh_stream_stats.h"
#include "mesh_streams.h"
#include "object.h"
#include "values.h"

namespace zor::py {

PyOutcome resolve_none() {
  return []() -> PyResult<Ref> { return none(); };
}

PyOutcome fail_runtime(std::string text) {
  return [text = std::move(text)]() -> PyResult<Ref> { return Err(PyErr::runtime(text)); };
}

std::string hex_id(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%#" PRIx64, v);
  // printf's '#' leaves 0 bare; the text form is always prefixed.
  return v == 0 ? std::string("0x0") : std::string(buf);
}

namespace {

struct AsyncMeshRecord {
  std::shared_ptr<mesh::MeshNode> node;  // never empty
  std::shared_ptr<std::atomic<uint16_t>> cursor;
};

// ---- construction

const Param kNewParams[] = {{"mesh", true}};
const Signature kNewSig{"AsyncZorMesh.__new__()", kNewParams};

PyObject* async_mesh_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyResult<Ref> {
    Bound<1> a;
    ZOR_TRY(bind_tuple(kNewSig, args, kwargs, a));
    MeshArgument source = ZOR_TRY(extract_mesh_argument(a[0]));
    if (!source.mesh->node) return Err(PyErr::runtime("ZorMesh has been shut down"));
    return make_object_of<AsyncMeshRecord>(type, AsyncMeshRecord{source.mesh->node, source.mesh->cursor});
  });
}

// ---- the operations that run on the bridge (interpreter lock not held)

rt::Task<PyOutcome> connect_op(std::shared_ptr<mesh::MeshNode> node, SocketAddr addr, std::array<uint8_t, 32> key,
                               uint64_t peer) {
  auto done = co_await node->connect(addr, key, peer);
  if (!done) co_return fail_runtime("connect: " + done.error().display());
  co_return resolve_none();
}

rt::Task<PyOutcome> accept_op(std::shared_ptr<mesh::MeshNode> node, uint64_t peer) {
  auto done = co_await node->accept(peer);
  if (!done) co_return fail_runtime("accept: " + done.error().display());
  // Closures are named before co_return (see rt/task.h on g++ 12).
  PyOutcome out = [text = done->to_string()]() -> PyResult<Ref> { return to_py_str(text); };
  co_return out;
}

rt::Task<PyOutcome> push_op(std::shared_ptr<mesh::MeshNode> node, SocketAddr addr, Bytes payload) {
  std::vector<Bytes> events;
  events.push_back(std::move(payload));
  auto done = co_await node->push_to(addr, std::move(events));
  if (!done) co_return fail_runtime("send: " + done.error().display());
  PyOutcome out = []() -> PyResult<Ref> { return to_py_bool(true); };
  co_return out;
}

// The sweep runs here, payloads checked as UTF-8 and copied; delivery only
// builds the objects.
rt::Task<PyOutcome> poll_op(std::shared_ptr<mesh::MeshNode> node, SweepPlan plan, uint64_t limit) {
  auto events = sweep_shards(*node, plan, limit, /*after_shutdown=*/true);
  if (!events) co_return fail_runtime(std::move(events.error()));
  PyOutcome out = [records = std::move(*events)]() -> PyResult<Ref> { return stored_event_list(records); };
  co_return out;
}

rt::Task<PyOutcome> publish_op(std::shared_ptr<mesh::MeshNode> node, mesh::PublishConfig config, Bytes payload) {
  auto done = co_await node->publish(std::move(config), std::move(payload));
  if (!done) {
    PyOutcome out = [e = std::move(done.error())]() -> PyResult<Ref> { return Err(channel_error_to_pyerr(e)); };
    co_return out;
  }
  PyOutcome out = [report = std::move(*done)]() -> PyResult<Ref> { return publish_report_to_py(report); };
  co_return out;
}

rt::Task<PyOutcome> membership_op(std::shared_ptr<mesh::MeshNode> node, MembershipRequest req, bool subscribe,
                                  std::optional<identity::PermissionToken> token) {
  Result<void, bus::AdapterError> done;
  if (token)
    done = co_await node->subscribe_channel_with_token(req.publisher, std::move(req.channel), std::move(*token));
  else
    done = co_await node->membership_request(req.publisher, std::move(req.channel), subscribe, std::nullopt,
                                             std::nullopt);
  if (!done) {
    PyOutcome out = [e = std::move(done.error())]() -> PyResult<Ref> { return Err(channel_error_to_pyerr(e)); };
    co_return out;
  }
  co_return resolve_none();
}

rt::Task<PyOutcome> shutdown_op(std::shared_ptr<mesh::MeshNode> node) {
  co_await node->shutdown();
  co_return resolve_none();
}

// ---- methods

template <size_t N>
PyResult<void> bind_method(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           Bound<N>& out) {
  return bind_fast(sig, args, nargs, kwnames, out);
}

PyObject* async_mesh_start(PyObject* self, PyObject*) {
  return with_shared<AsyncMeshRecord>(self, [](AsyncMeshRecord& m) -> PyResult<Ref> {
    if (!bridge_runtime()) return Err(PyErr::runtime("async bridge not initialized"));
    // Local only: the node spawns its loops on its own scope's executor.
    // Its answer is not reported (a second start, or one after shutdown).
    (void)m.node->start();
    return none();
  });
}

const Param kConnectParams[] = {{"peer_addr", true}, {"peer_public_key", true}, {"peer_node_id", true}};
const Signature kConnectSig{"AsyncZorMesh.connect()", kConnectParams};

PyObject* async_mesh_connect(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<3> a;
    ZOR_TRY(bind_method(kConnectSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<AsyncMeshRecord>(self));
    const std::string addr_text = ZOR_TRY(req_str(a[0], "peer_addr"));
    const std::string key_text = ZOR_TRY(req_str(a[1], "peer_public_key"));
    const uint64_t peer = ZOR_TRY(req_int<uint64_t>(a[2], "peer_node_id"));
    const SocketAddr addr = ZOR_TRY(parse_addr(addr_text, "invalid address"));
    const auto key = ZOR_TRY(peer_key(key_text));
    return spawn_awaitable(connect_op(record<AsyncMeshRecord>(self).node, addr, key, peer));
  });
}

const Param kAcceptParams[] = {{"peer_node_id", true}};
const Signature kAcceptSig{"AsyncZorMesh.accept()", kAcceptParams};

PyObject* async_mesh_accept(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<1> a;
    ZOR_TRY(bind_method(kAcceptSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<AsyncMeshRecord>(self));
    const uint64_t peer = ZOR_TRY(req_int<uint64_t>(a[0], "peer_node_id"));
    return spawn_awaitable(accept_op(record<AsyncMeshRecord>(self).node, peer));
  });
}

const Param kPushParams[] = {{"peer_addr", true}, {"json", true}};
const Signature kPushSig{"AsyncZorMesh.push_to()", kPushParams};

PyObject* async_mesh_push_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<2> a;
    ZOR_TRY(bind_method(kPushSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<AsyncMeshRecord>(self));
    const std::string addr_text = ZOR_TRY(req_str(a[0], "peer_addr"));
    std::string json = ZOR_TRY(req_str(a[1], "json"));
    const SocketAddr addr = ZOR_TRY(parse_addr(addr_text, "invalid address"));
    return spawn_awaitable(push_op(record<AsyncMeshRecord>(self).node, addr, Bytes::from_string(std::move(json))));
  });
}

const Param kPollParams[] = {{"limit", true}};
const Signature kPollSig{"AsyncZorMesh.poll()", kPollParams};

PyObject* async_mesh_poll(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<1> a;
    ZOR_TRY(bind_method(kPollSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<AsyncMeshRecord>(self));
    const uint64_t limit = ZOR_TRY(req_int<uint64_t>(a[0], "limit"));
    AsyncMeshRecord& m = record<AsyncMeshRecord>(self);
    // The cursor moves now, whether or not the awaitable is ever awaited.
    const SweepPlan plan = plan_sweep(*m.node, *m.cursor);
    return spawn_awaitable(poll_op(m.node, plan, limit));
  });
}

PyObject* async_mesh_publish(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<5> a;
    ZOR_TRY(bind_publish("AsyncZorMesh.publish()", args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<AsyncMeshRecord>(self));
    const PublishArgs p = ZOR_TRY(publish_args(a));
    PublishRequest req = ZOR_TRY(publish_request(p));
    return spawn_awaitable(
        publish_op(record<AsyncMeshRecord>(self).node, std::move(req.config), std::move(req.payload)));
  });
}

// subscribe_channel and unsubscribe_channel: the blocking twin's checks at
// call time (name, token length, token form), then the publisher's answer.
PyObject* membership_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                            bool subscribe) {
  return entry([&]() -> PyResult<Ref> {
    Bound<3> a;
    ZOR_TRY(bind_membership(subscribe ? "AsyncZorMesh.subscribe_channel()" : "AsyncZorMesh.unsubscribe_channel()",
                            args, nargs, kwnames, subscribe, a));
    Borrow borrow = ZOR_TRY(borrow_shared<AsyncMeshRecord>(self));
    MembershipArgs converted = ZOR_TRY(membership_args(a));
    MembershipRequest req = ZOR_TRY(membership_request(std::move(converted)));
    std::optional<identity::PermissionToken> token;
    if (req.token) {
      auto parsed = identity::PermissionToken::from_bytes(*req.token);
      if (!parsed) return Err(PyErr::of(ExcId::TokenError, "token: invalid_format"));
      token = std::move(*parsed);
    }
    return spawn_awaitable(
        membership_op(record<AsyncMeshRecord>(self).node, std::move(req), subscribe, std::move(token)));
  });
}

PyObject* async_mesh_subscribe_channel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return membership_method(self, args, nargs, kwnames, true);
}

PyObject* async_mesh_unsubscribe_channel(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  return membership_method(self, args, nargs, kwnames, false);
}

PyObject* async_mesh_shutdown(PyObject* self, PyObject*) {
  return with_shared<AsyncMeshRecord>(
      self, [](AsyncMeshRecord& m) -> PyResult<Ref> { return spawn_awaitable(shutdown_op(m.node)); });
}

const Param kOpenParams[] = {
    {"peer_node_id", true}, {"stream_id", true}, {"reliability"}, {"window_bytes"}, {"fairness_weight"}};
const Signature kOpenSig{"AsyncZorMesh.open_stream()", kOpenParams};

PyObject* async_mesh_open_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<5> a;
    ZOR_TRY(bind_method(kOpenSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<AsyncMeshRecord>(self));
    OpenStreamArgs open = ZOR_TRY(convert_open_stream_args(a));
    AsyncMeshRecord& m = record<AsyncMeshRecord>(self);
    auto handle = ZOR_TRY(open_stream_on(*m.node, open));
    return new_async_stream(m.node, handle);
  });
}

const Param kIdsParams[] = {{"peer_node_id", true}, {"stream_id", true}};
const Signature kCloseSig{"AsyncZorMesh.close_stream()", kIdsParams};
const Signature kStatsSig{"AsyncZorMesh.stream_stats()", kIdsParams};

PyObject* async_mesh_close_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<2> a;
    ZOR_TRY(bind_method(kCloseSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<AsyncMeshRecord>(self));
    const uint64_t peer = ZOR_TRY(req_int<uint64_t>(a[0], "peer_node_id"));
    const uint64_t stream = ZOR_TRY(req_int<uint64_t>(a[1], "stream_id"));
    close_stream_by_id(*record<AsyncMeshRecord>(self).node, peer, stream);
    return none();
  });
}

PyObject* async_mesh_stream_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<2> a;
    ZOR_TRY(bind_method(kStatsSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<AsyncMeshRecord>(self));
    const uint64_t peer = ZOR_TRY(req_int<uint64_t>(a[0], "peer_node_id"));
    const uint64_t stream = ZOR_TRY(req_int<uint64_t>(a[1], "stream_id"));
    return stream_stats_object(record<AsyncMeshRecord>(self).node->stream_stats(peer, stream));
  });
}

PyObject* async_mesh_peer_count(PyObject* self, PyObject*) {
  return with_shared<AsyncMeshRecord>(self, [](AsyncMeshRecord& m) { return to_py_u64(peer_count_of(*m.node)); });
}

PyObject* async_mesh_discovered_nodes(PyObject* self, PyObject*) {
  return with_shared<AsyncMeshRecord>(self, [](AsyncMeshRecord& m) { return to_py_u64(discovered_of(*m.node)); });
}

PyObject* async_mesh_get_public_key(PyObject* self, void*) {
  return with_shared<AsyncMeshRecord>(
      self, [](AsyncMeshRecord& m) { return to_py_str(hex_encode(m.node->core()->static_keys.public_key)); });
}

PyObject* async_mesh_get_entity_id(PyObject* self, void*) {
  return with_shared<AsyncMeshRecord>(self, [](AsyncMeshRecord& m) {
    const auto& id = m.node->core()->identity.entity_id().bytes;
    return owned(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(id.data()), id.size()));
  });
}

PyObject* async_mesh_get_node_id(PyObject* self, void*) {
  return with_shared<AsyncMeshRecord>(self, [](AsyncMeshRecord& m) { return to_py_u64(m.node->node_id()); });
}

PyObject* async_mesh_repr(PyObject* self) {
  return with_shared<AsyncMeshRecord>(self, [](AsyncMeshRecord& m) {
    return to_py_str("AsyncZorMesh(addr=" + m.node->local_addr().to_string() +
                     ", peers=" + std::to_string(peer_count_of(*m.node)) +
                     ", nodes=" + std::to_string(discovered_of(*m.node)) + ")");
  });
}

#define ZOR_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS

PyMethodDef g_async_mesh_methods[] = {
    {"peer_count", async_mesh_peer_count, METH_NOARGS, "peer_count($self)\n--\n\n"},
    {"discovered_nodes", async_mesh_discovered_nodes, METH_NOARGS, "discovered_nodes($self)\n--\n\n"},
    {"start", async_mesh_start, METH_NOARGS,
     "start($self)\n--\n\nStart the receive loop and heartbeats. Synchronous: local only, no network "
     "round-trip.\n\nLike :meth:`ZorMesh.start`, it also enables the node's lifecycle loops (periodic re-announce "
     "and the optional background direct-path upgrade)."},
    {"connect", ZOR_FASTCALL(async_mesh_connect),
     "connect($self, peer_addr, peer_public_key, peer_node_id)\n--\n\nInitiate a handshake to `peer_addr`. "
     "Returns an\nawaitable that resolves to ``None`` on success."},
    {"accept", ZOR_FASTCALL(async_mesh_accept),
     "accept($self, peer_node_id)\n--\n\nAccept an incoming connection. Returns an awaitable\nresolving to the "
     "peer's observed `ip:port` as a string."},
    {"push_to", ZOR_FASTCALL(async_mesh_push_to), "push_to($self, peer_addr, json)\n--\n\nSend raw JSON to a direct peer."},
    {"poll", ZOR_FASTCALL(async_mesh_poll),
     "poll($self, limit)\n--\n\nPoll for received events across **every** shard.\n\nThe same sweep as the "
     "blocking :meth:`ZorMesh.poll`: from a rotating start shard whose cursor is shared with the source "
     "`ZorMesh`."},
    {"subscribe_channel", ZOR_FASTCALL(async_mesh_subscribe_channel),
     "subscribe_channel($self, publisher_node_id, channel, token=None)\n--\n\nSubscribe to a channel on "
     "`publisher_node_id`. Optional\n`token` carries a `PermissionToken` for capability auth."},
    {"unsubscribe_channel", ZOR_FASTCALL(async_mesh_unsubscribe_channel),
     "unsubscribe_channel($self, publisher_node_id, channel)\n--\n\nUnsubscribe from a channel on "
     "`publisher_node_id`."},
    {"publish", ZOR_FASTCALL(async_mesh_publish),
     "publish($self, channel, payload, *, reliability=None, on_failure=None, max_inflight=None)\n--\n\nPublish "
     "a payload to every subscriber. Returns an\nawaitable resolving to the same dict shape as\n"
     ":meth:`ZorMesh.publish`."},
    {"open_stream", ZOR_FASTCALL(async_mesh_open_stream),
     "open_stream($self, peer_node_id, stream_id, reliability=None, window_bytes=65536, fairness_weight=1)\n--\n\n"
     "Open a stream to a connected peer. Synchronous: stream registration is local; no network round-trip."},
    {"close_stream", ZOR_FASTCALL(async_mesh_close_stream),
     "close_stream($self, peer_node_id, stream_id)\n--\n\nClose a stream by id in the peer's current session. "
     "Synchronous: local; no network round-trip."},
    {"stream_stats", ZOR_FASTCALL(async_mesh_stream_stats),
     "stream_stats($self, peer_node_id, stream_id)\n--\n\nA snapshot of one stream's counters, or None. "
     "Synchronous: local; no network round-trip."},
    {"shutdown", async_mesh_shutdown, METH_NOARGS,
     "shutdown($self)\n--\n\nShutdown the underlying mesh node. Idempotent. Returns\nan awaitable."},
    {nullptr, nullptr, 0, nullptr},
};

#undef ZOR_FASTCALL

PyGetSetDef g_async_mesh_getset[] = {
    {"public_key", async_mesh_get_public_key, nullptr, nullptr, nullptr},
    {"entity_id", async_mesh_get_entity_id, nullptr, nullptr, nullptr},
    {"node_id", async_mesh_get_node_id, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kAsyncMeshDoc =
    "AsyncZorMesh(mesh)\n--\n\n"
    "Async sibling of :class:`ZorMesh`.\n\n"
    "Shares the same mesh node as the source `ZorMesh`: handshakes, channels, capabilities and streams are "
    "interoperable across both. Network methods return Python awaitables; local ones (getters, stream "
    "registration and the like) stay synchronous.\n\n"
    "Sync equivalent: :class:`ZorMesh`.";

PyType_Slot g_async_mesh_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&async_mesh_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<AsyncMeshRecord>)},
    {Py_tp_repr, reinterpret_cast<void*>(&async_mesh_repr)},
    {Py_tp_methods, g_async_mesh_methods},
    {Py_tp_getset, g_async_mesh_getset},
    {Py_tp_doc, const_cast<char*>(kAsyncMeshDoc)},
    {0, nullptr},
};

PyType_Spec g_async_mesh_spec = {"_zor.AsyncZorMesh", sizeof(Object<AsyncMeshRecord>), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, g_async_mesh_slots};

}  // namespace

namespace specs {
PyType_Spec& async_zor_mesh() { return g_async_mesh_spec; }
}  // namespace specs

}  // namespace zor::py
