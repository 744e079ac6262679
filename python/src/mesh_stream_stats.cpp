// A `ZorStreamStats` object copies the node's snapshot once, at the call;
// its attributes are plain reads of that copy and never reach the node.
#include "mesh_stream_stats.h"

#include <cstdint>

#include "binder.h"
#include "class_types.h"
#include "mesh/node.h"
#include "mesh_record.h"
#include "object.h"
#include "values.h"

namespace zor::py {

namespace {

using mesh::streams::StreamStats;

struct StatsSnapshot {
  StreamStats stats;
};

template <uint64_t StreamStats::*Field>
PyObject* get_u64(PyObject* self, void*) {
  return with_shared<StatsSnapshot>(self, [](StatsSnapshot& s) { return to_py_u64(s.stats.*Field); });
}

template <uint32_t StreamStats::*Field>
PyObject* get_u32(PyObject* self, void*) {
  return with_shared<StatsSnapshot>(self, [](StatsSnapshot& s) { return to_py_u64(s.stats.*Field); });
}

PyObject* get_active(PyObject* self, void*) {
  return with_shared<StatsSnapshot>(self, [](StatsSnapshot& s) { return to_py_bool(s.stats.active); });
}

PyGetSetDef g_stats_getset[] = {
    {"tx_seq", get_u64<&StreamStats::tx_seq>, nullptr, "Send sequence number of the stream.", nullptr},
    {"rx_seq", get_u64<&StreamStats::rx_seq>, nullptr, "Receive sequence number of the stream.", nullptr},
    {"inbound_pending", get_u64<&StreamStats::inbound_pending>, nullptr,
     "Events received on the stream that wait in its inbound queue.", nullptr},
    {"last_activity_ns", get_u64<&StreamStats::last_activity_ns>, nullptr,
     "Wall-clock time of the stream's last activity, nanoseconds since the Unix epoch.", nullptr},
    {"active", get_active, nullptr, "Whether the stream is active.", nullptr},
    {"backpressure_events", get_u64<&StreamStats::backpressure_events>, nullptr,
     "Backpressure events counted on the stream.", nullptr},
    {"tx_credit_remaining", get_u32<&StreamStats::tx_credit_remaining>, nullptr,
     "Send credit left in the window, in bytes.", nullptr},
    {"tx_window", get_u32<&StreamStats::tx_window>, nullptr, "The send window, in bytes.", nullptr},
    {"credit_grants_received", get_u64<&StreamStats::credit_grants_received>, nullptr,
     "Credit grants received from the peer.", nullptr},
    {"credit_grants_sent", get_u64<&StreamStats::credit_grants_sent>, nullptr, "Credit grants sent to the peer.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_stats_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<StatsSnapshot>)},
    {Py_tp_getset, g_stats_getset},
    {Py_tp_doc, const_cast<char*>("Snapshot of per-stream stats.")},
    {0, nullptr},
};

PyType_Spec g_stats_spec = {
    "builtins.ZorStreamStats", sizeof(Object<StatsSnapshot>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_stats_slots};

const Param kIdsParams[] = {{"peer_node_id", true}, {"stream_id", true}};
const Signature kStatsSig{"ZorMesh.stream_stats()", kIdsParams};

}  // namespace

PyResult<Ref> stream_stats_object(const std::optional<StreamStats>& stats) {
  if (!stats) return none();
  return make_object<StatsSnapshot>(ClassId::ZorStreamStats, StatsSnapshot{*stats});
}

PyObject* mesh_stream_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<2> a;
    ZOR_TRY(bind_fast(kStatsSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<MeshRecord>(self));
    const uint64_t peer = ZOR_TRY(req_int<uint64_t>(a[0], "peer_node_id"));
    const uint64_t stream = ZOR_TRY(req_int<uint64_t>(a[1], "stream_id"));
    auto node = ZOR_TRY(live_node(record<MeshRecord>(self)));
    return stream_stats_object(node->stream_stats(peer, stream));
  });
}

namespace specs {
PyType_Spec& zor_stream_stats() { return g_stats_spec; }
}  // namespace specs

}  // namespace zor::py
