#include "mesh/streams/route_plan.h"

#include <cstring>
#include <vector>

#include "base/endian.h"
#include "wire/header.h"

namespace zor::mesh::streams {

static_assert(DIRECT_CONTROL_FRAMED_LIMIT == wire::MAX_PAYLOAD_LEN);
// A routed packet with the most events still fits the receiver's 8192 bytes.
static_assert(ROUTING_HEADER_LEN + wire::HEADER_LEN + ROUTED_CONTROL_FRAMED_LIMIT + wire::TAG_LEN == wire::MAX_PACKET_LEN);

std::array<uint8_t, ROUTING_HEADER_LEN> encode_routing_header(const RoutingHeader& h) {
  std::array<uint8_t, ROUTING_HEADER_LEN> out{};
  out[0] = ROUTING_MAGIC_0;
  out[1] = ROUTING_MAGIC_1;
  out[2] = h.ttl;
  out[3] = h.hop_count;
  out[4] = h.flags;
  out[5] = h.routing_byte;
  store_le(out.data() + 6, h.routing_word);
  store_le(out.data() + 10, h.destination);
  return out;
}

std::optional<RoutingHeader> parse_routing_header(std::span<const uint8_t> datagram) {
  if (datagram.size() < ROUTING_HEADER_LEN || datagram[0] != ROUTING_MAGIC_0 || datagram[1] != ROUTING_MAGIC_1) {
    return std::nullopt;
  }
  RoutingHeader h;
  h.ttl = datagram[2];
  h.hop_count = datagram[3];
  h.flags = datagram[4];
  h.routing_byte = datagram[5];
  h.routing_word = load_le<uint32_t>(datagram.data() + 6);
  h.destination = load_le<uint64_t>(datagram.data() + 10);
  return h;
}

Bytes prepend_routing_header(const RoutingHeader& h, const Bytes& packet) {
  std::vector<uint8_t> out(ROUTING_HEADER_LEN + packet.size());
  const auto header = encode_routing_header(h);
  std::memcpy(out.data(), header.data(), header.size());
  if (!packet.empty()) std::memcpy(out.data() + ROUTING_HEADER_LEN, packet.data(), packet.size());
  return Bytes::from_vector(std::move(out));
}

RoutingHeader originated_routing_header(uint32_t source, uint64_t destination) {
  RoutingHeader h;
  h.ttl = ROUTED_TTL;
  h.routing_word = source;
  h.destination = destination;
  return h;
}

Bytes datagram_for_route(const RoutePlan& plan, const Bytes& packet) {
  if (!plan.is_routed()) return packet;
  return prepend_routing_header(plan.routed_prefix(), packet);
}

}  // namespace zor::mesh::streams
