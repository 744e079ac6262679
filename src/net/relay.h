// Relay frames and relay tunnels.
//
// A datagram for a peer behind a relay travels to the relay as a relay
// frame:
//
//   off  len   content
//     0    1   RELAY_FRAME_KIND (0x10)
//     1    4   relay_id, big-endian (the only big-endian field of the wire)
//     5  rest  the datagram for the far peer, unchanged
//
// No length field, no checksum: an empty payload gives a 5-byte frame.
//
// RelayTunnels maps a relay's socket address to the sending end of an
// in-process queue of complete relay frames. A send to a relayed peer whose
// relay has a tunnel hands the frame to that queue instead of the socket.
// The queue closes for its consumer once every sending handle is gone; a
// hand-over fails as closed once the consumer is gone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/sharded_map.h"
#include "base/socket_addr.h"
#include "rt/mpsc.h"

namespace zor::net {

inline constexpr uint8_t RELAY_FRAME_KIND = 0x10;
inline constexpr size_t RELAY_FRAME_HEADER_LEN = 5;

// One complete relay frame, as it would go to the relay over UDP.
using RelayFrame = std::vector<uint8_t>;
using RelayTunnelSender = rt::mpsc::Sender<RelayFrame>;
using RelayTunnelReceiver = rt::mpsc::Receiver<RelayFrame>;

RelayFrame encode_relay_frame(uint32_t relay_id, std::span<const uint8_t> payload);

struct DecodedRelayFrame {
  uint32_t relay_id = 0;
  Bytes payload;  // shares the frame's memory
};
// Nothing unless the datagram is at least 5 bytes and starts with 0x10.
std::optional<DecodedRelayFrame> decode_relay_frame(const Bytes& frame);

class RelayTunnels {
 public:
  // Room of a tunnel queue registered without an explicit capacity.
  static constexpr size_t kDefaultTunnelCapacity = 256;

  RelayTunnels();
  RelayTunnels(const RelayTunnels&) = delete;
  RelayTunnels& operator=(const RelayTunnels&) = delete;

  // A new sending handle on the tunnel registered for `relay`, or nothing.
  // Does not touch the map while no tunnel is registered.
  std::optional<RelayTunnelSender> relay_tunnel_for(const SocketAddr& relay) const;

  // Registers a tunnel for `relay` (replacing an earlier one, whose queue
  // then closes once its other senders are gone) and returns the consuming
  // end of its queue of `capacity` frames (at least 1).
  RelayTunnelReceiver register_tunnel(const SocketAddr& relay, size_t capacity = kDefaultTunnelCapacity);
  // Drops the map's sending handle; true when a tunnel was registered.
  bool remove_tunnel(const SocketAddr& relay);

  size_t tunnel_count() const noexcept { return tunnel_count_.load(std::memory_order_acquire); }

 private:
  mutable ShardedMap<SocketAddr, RelayTunnelSender, SocketAddrHash> map_;
  // Non-zero whenever the map holds an entry; read without a lock.
  std::atomic<size_t> tunnel_count_{0};
};

}  // namespace zor::net
