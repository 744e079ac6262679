#include "mesh_common.h"

#include <algorithm>
#include <cstdint>

#include "base/hex.h"
#include "binder.h"
#include "class_types.h"
#include "mesh/dispatch/shard_queues.h"
#include "mesh/inbound.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_table.h"
#include "mesh/route/forwarding.h"
#include "mesh/routing.h"
#include "values.h"

namespace zor::py {

PyResult<MeshArgument> extract_mesh_argument(PyObject* value) {
  PyTypeObject* type = type_object(ClassId::ZorMesh);
  if (type == nullptr) return Err(PyErr::fetch());
  if (value == nullptr || !PyObject_TypeCheck(value, type)) return Err(not_instance(value, "ZorMesh", "mesh"));
  auto borrow = borrow_shared<MeshRecord>(value);
  if (!borrow) return Err(std::move(borrow.error()).with_note(processing_note("mesh")));
  return MeshArgument{std::move(*borrow), &record<MeshRecord>(value)};
}

PyResult<SocketAddr> parse_addr(const std::string& text, const char* prefix) {
  auto a = SocketAddr::parse(text);
  if (!a) return Err(PyErr::value(std::string(prefix) + ": invalid socket address syntax"));
  return *a;
}

PyResult<std::array<uint8_t, 32>> peer_key(const std::string& text) {
  auto decoded = hex_decode(text);
  if (!decoded) return Err(PyErr::value("invalid hex: " + decoded.error().display()));
  if (decoded->size() != 32) return Err(PyErr::value("public key must be 32 bytes"));
  std::array<uint8_t, 32> key{};
  std::copy(decoded->begin(), decoded->end(), key.begin());
  return key;
}

size_t peer_count_of(const mesh::MeshNode& node) { return node.peers()->sessions.len(); }

size_t discovered_of(const mesh::MeshNode& node) {
  const auto& routing = node.routing();
  if (!routing || !routing->discovered) return 0;
  return routing->discovered->discovered_nodes();
}

SweepPlan plan_sweep(const mesh::MeshNode& node, std::atomic<uint16_t>& cursor) {
  const uint32_t n = std::max<uint32_t>(node.core()->config.num_shards, 1);
  return SweepPlan{static_cast<uint32_t>(cursor.fetch_add(1, std::memory_order_relaxed)) % n, n};
}

namespace {

Result<void, std::string> take_from(const mesh::MeshNode& node, uint16_t shard, uint64_t limit,
                                    std::vector<StoredEventRecord>& out, bool after_shutdown) {
  const size_t capped = static_cast<size_t>(std::min<uint64_t>(limit, SIZE_MAX));
  // The queues outlive the node's tasks: after a shutdown they still hold
  // what arrived before it.
  auto polled = after_shutdown ? node.inbound()->queues->poll(shard, capped) : node.poll_shard(shard, capped);
  if (!polled) return Err("poll: " + polled.error().display());
  for (bus::StoredEvent& e : polled->events) out.push_back(stored_event_from(std::move(e)));
  return {};
}

}  // namespace

Result<void, std::string> take_shard(const mesh::MeshNode& node, uint16_t shard, uint64_t limit,
                                     std::vector<StoredEventRecord>& out) {
  return take_from(node, shard, limit, out, false);
}

Result<std::vector<StoredEventRecord>, std::string> sweep_shards(const mesh::MeshNode& node, SweepPlan plan,
                                                                uint64_t limit, bool after_shutdown) {
  std::vector<StoredEventRecord> events;
  for (uint32_t i = 0; i < plan.count && events.size() < limit; ++i) {
    auto taken = take_from(node, static_cast<uint16_t>((plan.start + i) % plan.count), limit - events.size(), events,
                           after_shutdown);
    if (!taken) return Err(std::move(taken.error()));
  }
  return events;
}

PyResult<Ref> stored_event_list(const std::vector<StoredEventRecord>& events) {
  Ref list = ZOR_TRY(owned(PyList_New(0)));
  for (const StoredEventRecord& e : events) {
    Ref item = ZOR_TRY(new_stored_event_object(e));
    if (PyList_Append(list.get(), item.get()) != 0) return Err(PyErr::fetch());
  }
  return list;
}

}  // namespace zor::py
