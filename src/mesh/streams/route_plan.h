// How a background loop reaches the peer of one session, and the 18-byte
// routing header that goes in front of a packet sent along a route.
//
// Routing header (integers little-endian):
//
//   offset size field
//   0      2    "RT"
//   2      1    time to live
//   3      1    hop count
//   4      1    flags (only the low four bits survive forwarding)
//   5      1    routing byte, passed on unchanged
//   6      4    routing word, passed on unchanged
//   10     8    destination node id
//
// A control packet this node originates along a route carries time to live
// 8, hop count 0, flags 0, routing byte 0 and the node's own routing word.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "net/peer_addr.h"

namespace zor::mesh::streams {

inline constexpr size_t ROUTING_HEADER_LEN = 18;
inline constexpr uint8_t ROUTING_MAGIC_0 = 'R';
inline constexpr uint8_t ROUTING_MAGIC_1 = 'T';
// Time to live of the packets this node originates along a route.
inline constexpr uint8_t ROUTED_TTL = 8;

// Framed event bytes of one control packet. Receivers read a datagram into
// 8192 bytes, which a full session packet already fills; a packet sent
// along a route carries the 18-byte routing header as well, so its events
// get 18 bytes less (288 ACK or NACK events instead of 289, 674 RESET
// events instead of 675), or a full routed packet would arrive cut short.
inline constexpr size_t DIRECT_CONTROL_FRAMED_LIMIT = 8108;
inline constexpr size_t ROUTED_CONTROL_FRAMED_LIMIT = DIRECT_CONTROL_FRAMED_LIMIT - ROUTING_HEADER_LEN;  // 8090

struct RoutingHeader {
  uint8_t ttl = 0;
  uint8_t hop_count = 0;
  uint8_t flags = 0;
  uint8_t routing_byte = 0;
  uint32_t routing_word = 0;
  uint64_t destination = 0;
  friend bool operator==(const RoutingHeader&, const RoutingHeader&) = default;
};

std::array<uint8_t, ROUTING_HEADER_LEN> encode_routing_header(const RoutingHeader& h);
// A new buffer: the header, then `packet`.
Bytes prepend_routing_header(const RoutingHeader& h, const Bytes& packet);
// The header of a packet this node originates for `destination`: time to
// live 8, hop count 0, no flags, `source` (the low 32 bits of the node id).
RoutingHeader originated_routing_header(uint32_t source, uint64_t destination);
// The header at the start of `datagram`: nothing when it is shorter than 18
// bytes or does not start with "RT". Bytes after the header are not looked at.
std::optional<RoutingHeader> parse_routing_header(std::span<const uint8_t> datagram);

enum class RouteKind : uint8_t { Direct, Routed };

struct RoutePlan {
  RouteKind kind = RouteKind::Direct;
  uint64_t destination = 0;   // used when routed
  uint32_t routing_word = 0;  // used when routed: this node's routing word
  net::PeerAddr addr;         // where the datagram goes

  static RoutePlan direct(const net::PeerAddr& addr) { return {RouteKind::Direct, 0, 0, addr}; }
  static RoutePlan routed(const net::PeerAddr& addr, uint64_t destination, uint32_t routing_word) {
    return {RouteKind::Routed, destination, routing_word, addr};
  }
  bool is_routed() const noexcept { return kind == RouteKind::Routed; }
  size_t framed_limit() const noexcept {
    return is_routed() ? ROUTED_CONTROL_FRAMED_LIMIT : DIRECT_CONTROL_FRAMED_LIMIT;
  }

  // The header this node puts in front of its packets on a routed plan.
  RoutingHeader routed_prefix() const noexcept {
    return {ROUTED_TTL, 0, 0, 0, routing_word, destination};
  }
};

// The datagram to send for `packet` on `plan`: the packet itself on a
// direct plan (no copy); the routing header followed by the packet on a
// routed one (18 bytes longer).
Bytes datagram_for_route(const RoutePlan& plan, const Bytes& packet);

}  // namespace zor::mesh::streams
