// The receive side of NAT traversal, in its three roles.
//
//   0x0D00 reflexive probe   an empty event asks "where do you see me?":
//                            answered with the sender's session address in
//                            the 19-byte form, only when that session is
//                            direct and not blocked or partitioned; a
//                            19-byte event answers this node's own probe
//                            and completes the sender's pending probe.
//   0x0D01 rendezvous        coordinator: a PunchRequest is checked (window
//                            per requester, target's advertised reflexive
//                            address, requester's family and IP as seen)
//                            and answered with a PunchIntroduce to both
//                            sides (one fire time) or a PunchReject;
//                            a PunchAck for another node is forwarded when
//                            its `from` is the sender.
//                            requester: an introduction or a refusal from
//                            the recorded coordinator completes the pending
//                            rendezvous (a refusal only with the recorded
//                            nonce); a PunchAck addressed here from the
//                            recorded coordinator completes the pending
//                            punch notice.
//                            target: an unsolicited introduction is
//                            admitted (advertised family and IP, window per
//                            coordinator, a responder punch slot) and
//                            punched.
//   "PH" datagram            completes the punch waiting on its source
//                            address when the probe id is the expected one.
//
// A punch: the pending punch is registered under the other side's address,
// "PH" probes go out at the fire time (at most the punch timeout away),
// 100 ms and 250 ms after it, then every 250 ms until the punch timeout
// has passed since the first; beside it the acknowledgement task waits up
// to the punch timeout for the other side's probe and then sends one
// PunchAck {from = this node, to = other side, value 0} through the
// coordinator. Every reply goes out through the pooled reply path on
// stream 0x0D01 (0x0D00 for probe replies); the dispatch never waits.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/socket_addr.h"
#include "mesh/connect/nat_class.h"
#include "mesh/connect/traversal_config.h"
#include "mesh/connect/traversal_wire.h"
#include "mesh/connect/upgrade_schedule.h"
#include "mesh/dispatch/dispatch.h"
#include "mesh/send/pooled_reply.h"
#include "net/datagram_sender.h"

namespace zor::net {
class RoutingTable;
}

namespace zor::mesh {

struct NatState;
class CapabilityIndex;
class Lifecycle;
class MeshNode;

struct TraversalContext {
    std::shared_ptr<NatState> nat;
    ReplyContext replies;
    std::shared_ptr<CapabilityIndex> capabilities;  // the advertised classes and addresses
    net::DatagramSender sender;                     // raw "PH" probes
    std::shared_ptr<Lifecycle> lifecycle;           // punch tasks run in its scope
    std::shared_ptr<TraversalCounters> counters;
    std::shared_ptr<net::RoutingTable> routes;      // routed fallbacks, the coordinator by route
    uint64_t local_node_id = 0;
    SocketAddr bound;  // the socket's own address, the punch's own address without a reflexive one
    TraversalConfig config;
};

std::shared_ptr<const TraversalContext> make_traversal_context(const MeshNode& node);

// The class a peer advertised (its first stored announcement carrying one
// of the four tags exactly), Unknown otherwise; and its advertised
// reflexive address.
NatClass advertised_nat_class(const CapabilityIndex& index, uint64_t peer);
std::optional<SocketAddr> advertised_reflex_addr(const CapabilityIndex& index, uint64_t peer);

// The kinds-table arms.
Admission handle_reflex_probe_packet(InboundSessionHandler& session, const InboundPacket& packet,
                                     wire::ReliabilityMode& stream, bool held);
Admission handle_punch_packet(InboundSessionHandler& session, const InboundPacket& packet,
                              wire::ReliabilityMode& stream, bool held);

// One event of each kind from `sender` (tests drive these directly).
void on_reflex_probe_event(const std::shared_ptr<const TraversalContext>& ctx, uint64_t sender,
                           std::span<const uint8_t> event);
void on_rendezvous_event(const std::shared_ptr<const TraversalContext>& ctx, uint64_t sender,
                         std::span<const uint8_t> event);

// The classifier's arm for a 14-byte "PH" datagram from `from`: true when
// it completed a pending punch.
bool complete_punch_probe(NatState& nat, const SocketAddr& from, std::span<const uint8_t> datagram);

// Starts a punch towards the side an introduction names (see the top of
// this file). `slot` is the responder's in-flight count, given back when
// the punch's acknowledgement task ends.
void start_punch(const std::shared_ptr<const TraversalContext>& ctx, uint64_t coordinator, PunchIntroduce intro,
                 bool responder, PunchSlot slot);

// The delay before the first probe: the time to the fire time (0 when it
// passed), at most the punch timeout. Milliseconds.
uint64_t punch_first_delay_ms(uint64_t fire_at_ms, uint64_t now_ms, uint64_t window_ms) noexcept;

}  // namespace zor::mesh
