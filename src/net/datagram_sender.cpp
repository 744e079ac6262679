#include "net/datagram_sender.h"

#include <cerrno>

namespace zor::net {

IoError relay_tunnel_closed() { return IoError{IoError::Kind::Other, 0, "relay tunnel closed"}; }

namespace {

// Waits for room in the tunnel; the sending handle dies with this frame.
rt::Task<Result<size_t, IoError>> hand_over(RelayTunnelSender tunnel, RelayFrame frame) {
  const size_t payload_len = frame.size() - RELAY_FRAME_HEADER_LEN;
  if (!co_await tunnel.send(std::move(frame))) co_return Err(relay_tunnel_closed());
  co_return payload_len;
}

// send_raw of a frame to its relay, reporting the payload length.
rt::Task<Result<size_t, IoError>> send_frame(std::shared_ptr<UdpTransport> transport, RelayFrame frame,
                                             SocketAddr relay) {
  const size_t payload_len = frame.size() - RELAY_FRAME_HEADER_LEN;
  auto r = co_await transport->send_raw(Bytes::from_vector(std::move(frame)), relay);
  if (!r) co_return Err(std::move(r).error());
  co_return payload_len;
}

// The inner send of a datagram to `dest`: straight to the socket, into a
// tunnel, or as a frame to the relay.
rt::Task<Result<size_t, IoError>> route_send(std::shared_ptr<UdpTransport> transport,
                                             std::shared_ptr<RelayTunnels> tunnels, PeerAddr dest, Bytes datagram) {
  if (const SocketAddr* a = dest.udp_addr()) co_return co_await transport->send_raw(std::move(datagram), *a);
  const RelayedPeer& r = *dest.relayed_peer();
  RelayFrame frame = encode_relay_frame(r.relay_id, datagram.span());
  if (auto tunnel = tunnels ? tunnels->relay_tunnel_for(r.relay) : std::nullopt)
    co_return co_await hand_over(std::move(*tunnel), std::move(frame));
  co_return co_await send_frame(std::move(transport), std::move(frame), r.relay);
}

// The bounded send: plain sends and frames for a relay go through the
// transport, which arms a deadline only when the socket buffer is full; a
// frame for a tunnel is handed over at once when the queue has room, and
// only a full queue is waited on under the deadline.
rt::Task<Result<void, SendError>> send_bounded(std::shared_ptr<UdpTransport> transport,
                                               std::shared_ptr<RelayTunnels> tunnels, PeerAddr dest, Bytes datagram,
                                               Duration deadline) {
  if (const SocketAddr* a = dest.udp_addr()) {
    const SocketAddr to = *a;
    co_return co_await transport->send_within(std::move(datagram), to, std::move(dest), deadline);
  }
  const RelayedPeer r = *dest.relayed_peer();
  RelayFrame frame = encode_relay_frame(r.relay_id, datagram.span());
  if (auto tunnel = tunnels ? tunnels->relay_tunnel_for(r.relay) : std::nullopt) {
    auto tried = tunnel->try_send(std::move(frame));
    if (tried) co_return Result<void, SendError>{};
    if (tried.error().is_closed()) co_return Err(SendError::failed(relay_tunnel_closed()));
    co_return co_await UdpTransport::send_with_deadline(
        std::move(dest), hand_over(std::move(*tunnel), std::move(tried.error().value)), deadline);
  }
  co_return co_await transport->send_within(Bytes::from_vector(std::move(frame)), r.relay, std::move(dest), deadline);
}

}  // namespace

rt::Task<Result<size_t, IoError>> DatagramSender::send_to(PeerAddr dest, Bytes datagram) const {
  if (const SocketAddr* a = dest.udp_addr()) return transport->send_raw(std::move(datagram), *a);
  return route_send(transport, tunnels, std::move(dest), std::move(datagram));
}

rt::Task<Result<void, SendError>> DatagramSender::send_datagram(PeerAddr dest, Bytes datagram,
                                                                Duration deadline) const {
  return send_bounded(transport, tunnels, std::move(dest), std::move(datagram), deadline);
}

}  // namespace zor::net
