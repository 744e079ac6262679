// What an inbound datagram of the node's socket is, before the session
// layer sees it. Families are tried in this order (two-byte marks read
// little-endian):
//
//   flood message      exactly 72 bytes, not the header magic, byte 63 < 4
//   punch probe        exactly 14 bytes starting "PH"
//   too short          fewer than 2 bytes
//   session packet     the header magic (0x5A4F): the session layer's
//   routed packet      "RT" and more than 85 bytes (the 18-byte routing
//                      header and at least a whole packet header)
//   hop-authenticated  "HR"
//   anything else      dropped
//
// A source on the blocked list is dropped before any of this, and a
// datagram from a relay this node holds a link to is demultiplexed first
// (relay_demux.h): a tunnel frame's inner datagram is classified as above
// with its relayed source, a control message goes to its relay link, and
// anything else from a relay is not classified.
//
// What each family gets is a table (datagram_families): the session
// packets go on into the session layer; floods, routed packets for other
// nodes and hop-authenticated packets go to the forwarding paths; punch
// probes complete the node's matching punch and are dropped. A routed
// packet for this node is judged by its inner
// datagram: a handshake goes to the routed-handshake responder
// (connect/routed_handshake.h), a heartbeat or a malformed one is dropped,
// and a sealed packet goes on into the session layer without its routing
// header (its session id finds the session). Without the node's traversal
// state both are counted as unclaimed.
#pragma once

#include "mesh/streams/route_plan.h"

#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "base/socket_addr.h"
#include "net/session/receive_loop.h"

namespace zor::mesh {

struct Inbound;

enum class DatagramFamily : uint8_t {
    Flood,
    PunchProbe,
    TooShort,
    Session,
    Routed,
    HopAuthenticated,
    Other,
    kCount
};

inline constexpr size_t kFloodMessageLen = 72;
inline constexpr size_t kPunchProbeLen = 14;
inline constexpr uint16_t kPunchMark = 0x4850;   // "PH"
inline constexpr uint16_t kRoutedMark = 0x5452;  // "RT"
inline constexpr uint16_t kHopMark = 0x5248;     // "HR"

// The family of a datagram from an ordinary source (not a relay).
DatagramFamily classify_datagram(std::span<const uint8_t> d) noexcept;

// What the node does with a family.
enum class FamilyAction : uint8_t {
    ToSessionLayer,  // sorted, opened and dispatched by the session layer
    Unclaimed,       // its handler is not installed on this node: counted
    Forward,         // the forwarding paths (route/forwarding.h), when installed
    Drop,            // counted
};

struct FamilyRow {
    DatagramFamily family;
    const char* name;
    FamilyAction action;
};

// One row per family, in the enum's order.
std::span<const FamilyRow> datagram_families();

// The session layer's filter for the node's socket: blocked sources,
// relay demultiplexing and the family table above.
net::session::DatagramFilter make_datagram_filter(std::shared_ptr<Inbound> inbound);
// The same with the forwarding paths: floods, "RT" datagrams for other
// nodes and "HR" datagrams go to them (without them they are unclaimed).
struct ForwardingContext;
net::session::DatagramFilter make_datagram_filter(std::shared_ptr<Inbound> inbound,
                                                  std::shared_ptr<const ForwardingContext> forwarding);
// The same with the node's routed-connection state: routed packets for this
// node (`local_node_id`) are handled as described above.
struct NatState;
net::session::DatagramFilter make_datagram_filter(std::shared_ptr<Inbound> inbound,
                                                  std::shared_ptr<const ForwardingContext> forwarding,
                                                  std::shared_ptr<NatState> nat, uint64_t local_node_id);

}  // namespace zor::mesh
