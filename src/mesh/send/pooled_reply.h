// Pooled replies: the one way an inbound handler answers or forwards a
// message without waiting for the send. The migration arm uses it on kind
// 0x0500; the reflexive-address probe responder (0x0D00) and the rendezvous
// coordinator (0x0D01) go through the same two calls.
//
// spawn_pooled_reply builds one packet on the target session: a builder
// borrowed from the session's pool, the payload as its single event, stream
// id = message kind = `subprotocol`, reliability flags 0, the sequence
// number the stream's accounted send takes. The credit charged is the
// packet's wire size, payload + 88 (the 68-byte header, the 4-byte length
// prefix, the 16-byte tag), at most 2^32 - 1. The datagram then goes to the
// node's pooled sender, which sends it in turn and returns at once: the
// caller never waits and learns nothing of the outcome. A datagram that
// was sent keeps its credit spent; one that failed, was dropped from the
// full queue or at shutdown gives its credit and sequence number back to
// the stream (the only trace a failure leaves).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/sharded_map.h"
#include "base/socket_addr.h"
#include "mesh/peer_table.h"

namespace zor::mesh {

class PooledSender;

struct ReplyContext {
    std::shared_ptr<PeerTable> peers;
    std::shared_ptr<PooledSender> pooled;
    // The node's blocked source addresses: nothing is sent to them.
    std::shared_ptr<ShardedMap<SocketAddr, uint8_t, SocketAddrHash>> blocked;
    // Routed sessions' packets go behind the routing header this node
    // originates (the low 32 bits of its node id).
    uint32_t routing_value = 0;
};

// Where a reply goes: the peer's node id and its session entry.
struct ReplyTarget {
    uint64_t node_id = 0;
    SessionEntry entry;
};

// The session a reply to `node_id` goes out on: none when the node has no
// session, its path is partitioned, or its address is blocked.
std::optional<ReplyTarget> reply_target(const ReplyContext& ctx, uint64_t node_id);

// The credit a reply of `payload_len` bytes charges: payload + 88, at most
// 2^32 - 1.
uint32_t pooled_reply_credit(size_t payload_len) noexcept;

// Builds the reply on `target`'s session and hands it to the pooled sender
// (see the top of this file). False when the builder refused the packet
// (nothing stays charged) or no pooled sender exists.
bool spawn_pooled_reply(const ReplyContext& ctx, const ReplyTarget& target, Bytes payload, uint16_t subprotocol);

// The same with no flow-control charge: the reply takes only the stream's
// next sequence number (identity-proof answers, which must get through
// whatever the stream's credit).
bool spawn_uncharged_reply(const ReplyContext& ctx, const ReplyTarget& target, Bytes payload, uint16_t subprotocol);

// reply_target, then spawn_pooled_reply. False when nothing was queued.
bool reply_to_node(const ReplyContext& ctx, uint64_t node_id, Bytes payload, uint16_t subprotocol);
// The same on a stream id of the caller's choosing (sensing attestations
// travel on 0x0C03 or 0x10C03 under kind 0x0C03).
bool reply_to_node_on_stream(const ReplyContext& ctx, uint64_t node_id, Bytes payload, uint16_t subprotocol,
                             uint64_t stream_id);

}  // namespace zor::mesh
