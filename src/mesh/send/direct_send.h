// The direct send paths: one subprotocol message to a peer, and push_to's
// raw event batch to a peer reached at a socket address. Both send on the
// peer's own session (never through the route table), report a partitioned
// path as success without sending, and put routed sessions' packets behind
// the routing header.
//
// Credit: a subprotocol message charges its stream (id = the subprotocol id)
// without waiting (subprotocol_credit below; a shortfall becomes deficit);
// push_to takes sequence numbers only. A failed send gives the message's
// charge and sequence number back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/socket_addr.h"
#include "bus/adapter.h"
#include "mesh/send/send_context.h"
#include "rt/task.h"

namespace zor::mesh {

// The bytes one charged subprotocol message costs beyond its payload: the
// 68-byte header, the 4-byte length prefix and the 16-byte tag.
inline constexpr uint64_t kSubprotocolOverhead = 88;

// The credit (bytes) a message of `payload_len` bytes on `subprotocol`
// charges: payload + 88 (at most 2^32 - 1) for the charged ids, else 0.
uint32_t subprotocol_credit(uint16_t subprotocol, size_t payload_len) noexcept;

// A packet to a routed session goes behind the routing header this node
// originates (streams::originated_routing_header: "RT", time to live 8, hop
// count 0, the low 32 bits of the node id, the destination).
Bytes with_routing_header(uint32_t source, uint64_t destination, const Bytes& packet);

// One subprotocol message to the peer with session at `node_id`.
// Connection "unknown peer" without a session; a transport failure comes
// back as Connection with the transport's text, after the charge was given
// back.
rt::Task<Result<void, bus::AdapterError>> send_subprotocol_to_session(SendContext ctx, uint64_t node_id,
                                                                     uint16_t subprotocol, Bytes payload);
// The same, the peer named by the socket address of its path.
rt::Task<Result<void, bus::AdapterError>> send_subprotocol(SendContext ctx, SocketAddr peer, uint16_t subprotocol,
                                                          Bytes payload);

struct EventBatch {
  std::vector<Bytes> events;
  uint16_t shard_id = 0;  // the stream the events go on
};

// Sends the batch, packed greedily in order into as few packets as the
// payload limit allows, on stream `shard_id` of the session of the peer at
// `peer`; each packet is awaited before the next is built. An event over
// MAX_EVENT_LEN (8,104) bytes refuses the whole batch (Serialization)
// before anything is sent or numbered. A failed packet ends the call: the
// packets before it stay sent, the rest is not built.
rt::Task<Result<void, bus::AdapterError>> push_to(SendContext ctx, SocketAddr peer, EventBatch batch);

}  // namespace zor::mesh
