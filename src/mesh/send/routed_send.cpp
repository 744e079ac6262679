#include "mesh/send/routed_send.h"

#include "mesh/send/direct_send.h"
#include "net/routing_table.h"
#include "rt/join.h"
#include "wire/pool.h"

namespace zor::mesh {

namespace {

rt::Task<void> routed_send_task(net::DatagramSender sender, RoutedPacket packet) {
  auto sent = co_await sender.send_to(packet.next_hop, std::move(packet.datagram));
  // Sent: the credit and sequence number stay spent. Failed: the guard gives
  // them back when the packet goes.
  if (sent) packet.credit.disarm();
}

}  // namespace

std::optional<RoutedPacket> build_routed_packet(const SendContext& ctx, const net::RoutingTable& routes,
                                                uint64_t destination, uint64_t stream_id, uint16_t subprotocol,
                                                Bytes payload) {
  std::optional<SessionEntry> hop = ctx.peers->entry(destination);
  uint64_t hop_node = destination;
  if (!hop || !hop->session) {
    const std::optional<net::PeerAddr> next = routes.lookup(destination);
    if (!next) return std::nullopt;
    const std::optional<uint64_t> at = ctx.peers->node_at(*next);
    if (!at || *at == ctx.local_node_id) return std::nullopt;
    hop = ctx.peers->entry(*at);
    if (!hop || !hop->session) return std::nullopt;
    hop_node = *at;
  }
  if (destination == ctx.local_node_id) return std::nullopt;

  net::StreamCreditGuard guard = hop->session->record_stream_send(stream_id, 0);
  wire::PooledBuilder builder = hop->session->pool().acquire();
  const Bytes events[1] = {std::move(payload)};
  auto packet = builder->build_subprotocol(stream_id, guard.sequence(), events, 0, subprotocol);
  if (!packet) return std::nullopt;
  Bytes datagram =
      hop->kind == PeerPathKind::Routed ? with_routing_header(ctx.routing_value, hop_node, *packet) : std::move(*packet);
  return RoutedPacket{std::move(datagram), hop->addr, std::move(guard)};
}

bool spawn_routed_send(const SendContext& ctx, const net::RoutingTable& routes,
                       const boost::asio::any_io_executor& ex, uint64_t destination, uint64_t stream_id,
                       uint16_t subprotocol, Bytes payload) {
  std::optional<RoutedPacket> packet =
      build_routed_packet(ctx, routes, destination, stream_id, subprotocol, std::move(payload));
  if (!packet) return false;
  (void)rt::spawn(ex, routed_send_task(ctx.sender, std::move(*packet)));
  return true;
}

}  // namespace zor::mesh
