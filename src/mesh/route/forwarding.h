// Forwarding: what a node passes on for others, from its receive path.
//
//   flood      72-byte beacons from a peer: the proximity graph takes them
//              in (handle_flood_message) and says whether to learn a route
//              to the origin and whether to pass the beacon on to the other
//              peers (forward_flood)
//   routed     "RT" datagrams for another node, passed to the next hop of
//              the route table with the routing header rewritten in place
//              (forward_routed); refused while a route-hop policy is
//              installed, since then only hop-authenticated packets pass
//   hop        "HR" datagrams: the hop tag and counter checked, the policy
//              asked, the packet re-wrapped for the next hop in a per-thread
//              scratch buffer (forward_route_hop)
//
// Everything here runs inline on a receive loop, never waits and never
// replies: every refusal is a counted drop (ForwardDrop). Only datagrams
// whose source is the path of a peer with a session are forwarded, and a
// time to live above 16 is taken as 16, so a node is no open relay and a
// packet's travel is bounded whatever its sender wrote.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/sharded_map.h"
#include "base/socket_addr.h"
#include "mesh/route/proximity_graph.h"
#include "mesh/route/route_hop.h"
#include "net/datagram_sender.h"
#include "net/peer_addr.h"

namespace zor::net {
class PeerSession;
class RoutingTable;
}  // namespace zor::net

namespace zor::mesh {

class PeerTable;

// A time to live above this is taken as this when forwarding (routed
// handshakes start at 16, data at 8).
inline constexpr uint8_t kMaxForwardTtl = 16;

// Why a forwarding path dropped a datagram; one counter each.
enum class ForwardDrop : uint8_t {
    NotFromPeer,       // source is no path of a peer with a session
    PolicyInstalled,   // "RT" for another node while a route-hop policy is installed
    TtlExhausted,      // time to live 0
    NoRoute,           // no next hop for the destination
    NextHopBlocked,    // the next hop's address is blocked
    SendFailed,        // the transport refused the datagram
    FloodMalformed,    // 72 bytes, but not a beacon this node takes
    FloodFromSelf,     // a beacon about this node
    FloodIgnored,      // the graph's verdict: ignore (duplicate, over capacity)
    HopNoPolicy,       // "HR" with no route-hop policy installed
    HopMalformed,      // not the "HR" layout
    HopUnknownSession, // no session of the sender carries the packet's session id
    HopBadTag,         // the hop tag does not verify
    HopReplayed,       // the hop counter was seen
    HopWindowBusy,     // the hop window was in use by another receive path
    HopNoCredential,   // a credential, the own credential or the next hop's session missing
    HopRefused,        // the policy refused (counted by reason in RouteHopCounters too)
    HopTooLong,        // payload over 8,140 bytes
    HopNextHopMoved,   // the next hop's session or address changed meanwhile
    kCount
};

class ForwardCounters {
public:
    void count(ForwardDrop r) noexcept { drops_[static_cast<size_t>(r)].fetch_add(1, std::memory_order_relaxed); }
    uint64_t get(ForwardDrop r) const noexcept { return drops_[static_cast<size_t>(r)].load(std::memory_order_relaxed); }
    std::atomic<uint64_t> routed_forwarded{0};
    std::atomic<uint64_t> floods_forwarded{0};  // beacon copies sent on

private:
    std::array<std::atomic<uint64_t>, static_cast<size_t>(ForwardDrop::kCount)> drops_{};
};

// The nodes this node heard of by flood, with the instant last heard
// (monotonic nanoseconds); `discovered_nodes` is their count. The node's
// maintenance sweep ages them out.
class DiscoveredNodeTable {
public:
    explicit DiscoveredNodeTable(size_t shards) : nodes_(shards) {}
    void note(uint64_t node_id, uint64_t now_ns);
    size_t discovered_nodes() const { return nodes_.len(); }
    std::optional<uint64_t> last_heard(uint64_t node_id) const { return nodes_.get(node_id); }
    // Removes entries idle strictly longer than `idle_ns` (an instant later
    // than `now_ns` counts as not idle), adding each to `evictions`; returns
    // how many.
    size_t sweep(uint64_t now_ns, uint64_t idle_ns);
    // Entries the sweeps removed for idleness, ever.
    uint64_t evictions() const { return evictions_.load(std::memory_order_relaxed); }

private:
    ShardedMap<uint64_t, uint64_t> nodes_;
    std::atomic<uint64_t> evictions_{0};
};

// What the forwarding paths work on; each member is the node's component.
struct ForwardingContext {
    std::shared_ptr<PeerTable> peers;
    net::DatagramSender sender;
    std::shared_ptr<net::RoutingTable> routes;
    std::shared_ptr<ShardedMap<SocketAddr, uint8_t, SocketAddrHash>> blocked;
    std::shared_ptr<ProximityGraph> graph;
    std::shared_ptr<DiscoveredNodeTable> discovered;
    std::shared_ptr<RouteHopState> route_hop;
    std::shared_ptr<ForwardCounters> counters;
    uint64_t local_node_id = 0;

    // The send paths' blocked-address test: a plain address, or a relay's.
    bool address_blocked(const net::PeerAddr& a) const;
};

// One datagram to `dest`, without waiting: on the socket for a plain
// address; for a relayed one the relay frame (0x10, tunnel id big-endian)
// into the relay's tunnel when one is registered (a full queue is
// would-block, a closed one "relay tunnel closed"), else to the relay's
// address. The result is the datagram's length, frame bytes not counted.
Result<size_t, IoError> send_to_peer_addr(const net::DatagramSender& sender, std::span<const uint8_t> datagram,
                                          const net::PeerAddr& dest);

// Every peer with a session and its current path, but `excluded`.
std::vector<std::pair<std::shared_ptr<net::PeerSession>, net::PeerAddr>> collect_peer_addrs(
    const PeerTable& peers, std::optional<uint64_t> excluded = std::nullopt);

// The flood handler's answer for one beacon.
struct FloodVerdict {
    IntakeVerdict verdict = IntakeVerdict::ignore;
    std::optional<BeaconBytes> forward;  // learn_and_forward: the beacon to pass on
};

// Takes one beacon from the peer `source_node` at `source`: runs the
// graph's intake and, when the graph took it in, counts its origin as
// discovered.
FloodVerdict handle_flood_message(const ForwardingContext& ctx, std::span<const uint8_t, kBeaconSize> message,
                                  uint64_t source_node, const net::PeerAddr& source, GraphNow now);

// The flood family: checks, handle_flood_message, the route to the origin
// (metric hop count + 2) and the copies to every other peer but the next
// hop towards the origin.
void forward_flood(const ForwardingContext& ctx, std::span<const uint8_t> message, const net::PeerAddr& source);

// Removes the static routes of two hops or more that went stale (older than
// the table's maximum age, so no lookup chose them any more) and whose
// destination the graph no longer knows: routes learned from floods leave
// the table once their origin is forgotten, however many origins peers make
// up. Returns how many went.
size_t retire_flood_routes(const ProximityGraph& graph, net::RoutingTable& routes, uint64_t now_ns);

// The routed family, for a datagram whose destination is another node. The
// routing header is rewritten in the datagram's own bytes (the receive
// path owns them): time to live one lower (at most 16 first), hop count one
// higher (255 stays), flags masked to 0x0F.
void forward_routed(const ForwardingContext& ctx, std::span<uint8_t> datagram, const net::PeerAddr& source);

// The hop-authenticated family.
void forward_route_hop(const ForwardingContext& ctx, std::span<const uint8_t> datagram, const net::PeerAddr& source);

}  // namespace zor::mesh
