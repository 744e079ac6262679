// The routed subprotocol send: a payload for a destination node is routed,
// sealed and handed to a detached task at once; the caller never waits and
// is never told the outcome.
//
// The next hop is the destination's own session, else the route table's
// next hop for it. Refused, silently (the payload is dropped): no session
// and no route, a next hop that names no node, a next hop that is this
// node, a next hop without a session. The send charges 0 credit on stream
// `stream_id` of the next hop's session and takes a sequence number there;
// a failed send gives the number back (when no later send took one).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "mesh/send/send_context.h"
#include "net/peer_session.h"

namespace zor::net {
class RoutingTable;
}

namespace zor::mesh {

struct RoutedPacket {
  Bytes datagram;
  net::PeerAddr next_hop;
  net::StreamCreditGuard credit;
};

// Resolves, accounts and seals; nothing when the send is refused.
std::optional<RoutedPacket> build_routed_packet(const SendContext& ctx, const net::RoutingTable& routes,
                                                uint64_t destination, uint64_t stream_id, uint16_t subprotocol,
                                                Bytes payload);

// build_routed_packet, then a detached task on `ex` sends the datagram once.
// Returns whether a task was started.
bool spawn_routed_send(const SendContext& ctx, const net::RoutingTable& routes,
                       const boost::asio::any_io_executor& ex, uint64_t destination, uint64_t stream_id,
                       uint16_t subprotocol, Bytes payload);

}  // namespace zor::mesh
