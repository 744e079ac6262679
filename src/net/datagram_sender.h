// DatagramSender: the node's shared transport paired with its relay
// tunnels; every mesh send goes through one.
//
//   send_to        no time limit; reports the I/O result (for a relayed
//                  peer the payload length, not counting the 5 frame bytes)
//   send_datagram  each send bounded by a deadline (DATAGRAM_DEADLINE);
//                  reports success or a SendError naming the destination
//
// Sends to plain endpoints build no frame and never look at the tunnels.
#pragma once

#include <cstddef>
#include <memory>

#include "base/bytes.h"
#include "base/duration.h"
#include "base/error.h"
#include "net/peer_addr.h"
#include "net/relay.h"
#include "net/udp_transport.h"
#include "rt/task.h"

namespace zor::net {

struct DatagramSender {
  std::shared_ptr<UdpTransport> transport;
  std::shared_ptr<RelayTunnels> tunnels;

  rt::Task<Result<size_t, IoError>> send_to(PeerAddr dest, Bytes datagram) const;
  rt::Task<Result<void, SendError>> send_datagram(PeerAddr dest, Bytes datagram,
                                                  Duration deadline = DATAGRAM_DEADLINE) const;
};

// The error of a hand-over to a tunnel whose consumer is gone.
IoError relay_tunnel_closed();

}  // namespace zor::net
