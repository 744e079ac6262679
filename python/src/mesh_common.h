// What the blocking and the awaitable mesh classes share: the argument forms
// of addresses and peer keys, the node's counts, and the one fair sweep over
// the node's inbound shards that both `poll`s run.
#pragma once

#include "errors.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/socket_addr.h"
#include "bus_records.h"
#include "mesh_record.h"
#include "object.h"

namespace zor::mesh {
class MeshNode;
}

namespace zor::py {

// A parameter named `mesh` taken as a `ZorMesh` (or a subtype), with a
// shared borrow the caller keeps for its call. TypeError naming the value's
// type and `ZorMesh`, or the borrow conflict; both noted with the
// parameter. Whether the mesh was shut down is the caller's check.
struct MeshArgument {
  Borrow borrow;
  MeshRecord* mesh;
};
PyResult<MeshArgument> extract_mesh_argument(PyObject* value);

// A numeric socket address (dotted IPv4 or bracketed IPv6, then the port; no
// host names). ValueError "{prefix}: invalid socket address syntax".
PyResult<SocketAddr> parse_addr(const std::string& text, const char* prefix);

// A peer's Noise static public key from hex text: ValueError "invalid hex:
// {decoder's text}", then "public key must be 32 bytes".
PyResult<std::array<uint8_t, 32>> peer_key(const std::string& text);

size_t peer_count_of(const mesh::MeshNode& node);
// Nodes discovered via pingwave.
size_t discovered_of(const mesh::MeshNode& node);

// Where one sweep starts: the shared 16-bit cursor's value before one
// wrapping increment, modulo the shard count (a count of 0 sweeps shard 0).
// Taken at call time, so the cursor moves even if the sweep never runs.
struct SweepPlan {
  uint32_t start = 0;
  uint32_t count = 1;
};
SweepPlan plan_sweep(const mesh::MeshNode& node, std::atomic<uint16_t>& cursor);

// Up to `limit` events of one shard in queue order, appended to `out`. The
// limit bounds what is taken, never what is reserved. Failure: the text of
// RuntimeError "poll: {node's error}".
Result<void, std::string> take_shard(const mesh::MeshNode& node, uint16_t shard, uint64_t limit,
                                     std::vector<StoredEventRecord>& out);

// Shard by shard from the plan's start, asking each only for what is still
// missing, until `limit` events are held; a failing shard drops the lot.
// `after_shutdown`: a node that has been shut down hands out what its
// queues still hold instead of failing (the awaitable twin, which has no
// shut-down state of its own, reads on). Needs no interpreter lock.
Result<std::vector<StoredEventRecord>, std::string> sweep_shards(const mesh::MeshNode& node, SweepPlan plan,
                                                                uint64_t limit, bool after_shutdown = false);

// A new list of StoredEvent objects, in order. Interpreter lock held.
PyResult<Ref> stored_event_list(const std::vector<StoredEventRecord>& events);

}  // namespace zor::py
