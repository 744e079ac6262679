// The reference side of the Python mesh benchmark: the C++ core moving
// events from one `ZorMesh`'s node to another's exactly as the Python loop
// does (send_on_stream on the sender's runtime, a full window answered by
// taking what arrived, poll_shard on the receiver, at most four batches
// outstanding), with nothing of the binding in between.
#include "hooks.h"

#include <chrono>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "binder.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/streams/stream_types.h"
#include "mesh_record.h"
#include "object.h"
#include "values.h"

namespace zor::py {

namespace {

rt::Task<Result<void, mesh::streams::StreamError>> send_batch(std::shared_ptr<mesh::MeshNode> node,
                                                             mesh::streams::StreamHandle handle,
                                                             std::vector<Bytes> events) {
  co_return co_await node->send_on_stream(std::move(handle), std::move(events));
}

PyResult<std::shared_ptr<mesh::MeshNode>> node_of(PyObject* v, const char* name) {
  PyTypeObject* type = type_object(ClassId::ZorMesh);
  if (type == nullptr) return Err(PyErr::fetch());
  if (v == nullptr || Py_TYPE(v) != type) return Err(not_instance(v, "ZorMesh", name));
  return live_node(record<MeshRecord>(v));
}

const Param kParams[] = {{"sender", true}, {"receiver", true}, {"stream_id", true},
                         {"batches", true}, {"batch", true},    {"event_len", true}};
const Signature kSig{"core_send_recv()", kParams};

// Seconds the loop took; -1 when events were lost or a send failed.
PyObject* t_core_send_recv(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<6> a;
    ZOR_TRY(bind_fast(kSig, args, nargs, kwnames, a));
    auto sender = ZOR_TRY(node_of(a[0], "sender"));
    auto receiver = ZOR_TRY(node_of(a[1], "receiver"));
    const uint64_t stream_id = ZOR_TRY(req_int<uint64_t>(a[2], "stream_id"));
    const uint64_t batches = ZOR_TRY(req_int<uint32_t>(a[3], "batches"));
    const uint64_t batch = ZOR_TRY(req_int<uint16_t>(a[4], "batch"));
    const size_t event_len = ZOR_TRY(req_int<uint16_t>(a[5], "event_len"));
    std::shared_ptr<RuntimeGuard> guard = record<MeshRecord>(a[0]).runtime;
    auto opened = sender->open_stream(receiver->node_id(), stream_id, {.reliable = true});
    if (!opened) return Err(PyErr::runtime(opened.error().display()));
    const mesh::streams::StreamHandle handle = *opened;
    const uint16_t shard = static_cast<uint16_t>(stream_id % std::max<uint16_t>(receiver->core()->config.num_shards, 1));
    const std::vector<uint8_t> payload(event_len, 0x5a);

    double seconds = -1;
    Py_BEGIN_ALLOW_THREADS;
    uint64_t in_flight = 0;
    const auto take = [&] {
      auto page = receiver->poll_shard(shard, 1000);
      const uint64_t got = page ? page->events.size() : 0;
      in_flight -= std::min(in_flight, got);
      return got;
    };
    // Takes events until at most `allowed` are outstanding; false when
    // nothing arrived for 2 s.
    const auto drain = [&](uint64_t allowed) {
      auto last = std::chrono::steady_clock::now();
      while (in_flight > allowed) {
        if (take()) {
          last = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - last > std::chrono::seconds(2)) {
          return false;
        }
      }
      return true;
    };
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    for (uint64_t i = 0; ok && i < batches; ++i) {
      for (;;) {
        std::vector<Bytes> events;
        for (uint64_t j = 0; j < batch; ++j) events.push_back(Bytes::copy_from(payload));
        auto sent = guard->runtime().block_on(send_batch(sender, handle, std::move(events)));
        if (sent) break;
        if (sent.error().kind != mesh::streams::StreamError::Kind::Backpressure) {
          ok = false;
          break;
        }
        take();
      }
      in_flight += batch;
      ok = ok && drain(4 * batch);
    }
    ok = ok && drain(0);
    if (ok) seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Py_END_ALLOW_THREADS;
    return owned(PyFloat_FromDouble(seconds));
  });
}

#define ZOR_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS

PyMethodDef g_methods[] = {
    {"core_send_recv", ZOR_FASTCALL(t_core_send_recv),
     "core_send_recv(sender, receiver, stream_id, batches, batch, event_len)\n--\n\n"
     "Seconds the C++ core takes to move batches between two ZorMesh nodes."},
    {nullptr, nullptr, 0, nullptr},
};

#undef ZOR_FASTCALL

}  // namespace

PyResult<void> add_mesh_bench_hook(PyObject* module) {
  if (PyModule_AddFunctions(module, g_methods) != 0) return Err(PyErr::fetch());
  return {};
}

}  // namespace zor::py
