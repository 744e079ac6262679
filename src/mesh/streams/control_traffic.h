// The reliable-stream control traffic a node sends, and its two loops.
//
// send_control_events: a list of events of one control kind, cut into as
// few packets as the framed-size rule allows (split_control_events, with
// the route's limit), each packet on the session's next control sequence
// number (taken whether or not the send then succeeds), stream id all
// ones, flags 0, behind the routing header on a routed plan. A failed send
// is dropped and its chunk not sent again; the loops derive their events
// afresh on every pass.
//
// ack_flush_pass: takes everything the receive gate recorded, groups it by
// session, and sends per session one batch of ACK events (received bytes
// and the stream's cumulative position; 0 for a stream that went away),
// then NACK and, to peers that take them, ACK_RANGES events for streams
// with a gap. Acknowledgements go straight to the address recorded with
// them. ack_flush_loop runs a pass whenever the gate kicks it, and at
// least every 1 ms.
//
// stream_repair_pass: for every peer and stream, three phases, each
// collecting first and sending after (nothing is sent while a table lock or
// a stream lock is held): data packets whose retransmission time came are
// rebuilt (fresh nonce) and resent; streams whose engine gave up a packet,
// and stream ids queued on the session, get one RESET event each; streams
// with a gap get a NACK (and ACK_RANGES where taken). stream_repair_loop
// runs a pass every 25 ms.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "mesh/streams/control_messages.h"
#include "mesh/streams/control_stats.h"
#include "mesh/streams/route_plan.h"
#include "net/datagram_sender.h"
#include "rt/sync.h"
#include "rt/task.h"
#include "wire/reliability.h"

namespace zor::net {
class PeerSession;
}
namespace zor::wire {
class PacketBuilder;
}

namespace zor::mesh {
struct SessionEntry;
}

namespace zor::mesh::streams {

struct StreamControl;

// Sends `events` of `kind` to the session's peer on `route`; counts each
// packet sent without error in `counters`. `builder` is the caller's pooled
// builder of that session, held while this runs. Returns the chunks sent
// without error.
rt::Task<std::vector<ControlChunk>> send_control_events(RoutePlan route, net::DatagramSender sender,
                                                        wire::PacketBuilder* builder,
                                                        std::shared_ptr<net::PeerSession> session,
                                                        std::vector<Bytes> events, uint16_t kind,
                                                        StreamControlStats::Pair counters);

// How this node reaches the peer of a peer-table entry.
RoutePlan route_plan_for(const SessionEntry& entry, uint64_t peer_node_id, uint32_t routing_word);

rt::Task<void> ack_flush_pass(std::shared_ptr<StreamControl> control);
rt::Task<void> ack_flush_loop(std::shared_ptr<StreamControl> control, rt::CancellationToken stop);

// `now_ns`: the monotonic instant the engines judge retransmission times by.
rt::Task<void> stream_repair_pass(std::shared_ptr<StreamControl> control, uint64_t now_ns);
rt::Task<void> stream_repair_loop(std::shared_ptr<StreamControl> control, rt::CancellationToken stop,
                                  Duration period);

// Sends already-built datagrams in order to `dest`, counting each sent in
// the retransmission counter; runs in the node's scope (dropped when the
// node is gone or stopping).
void spawn_retransmit(const std::shared_ptr<StreamControl>& control, std::vector<Bytes> datagrams,
                      net::PeerAddr dest);

}  // namespace zor::mesh::streams
