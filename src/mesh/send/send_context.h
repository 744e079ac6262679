// SendContext: what the node's send paths take, by value: the peer table
// (with its partition set), the datagram sender (socket and relay tunnels)
// and the node's own ids. A task holds its own copy; nothing refers to the
// node.
#pragma once

#include <cstdint>
#include <memory>

#include "mesh/peer_table.h"
#include "net/datagram_sender.h"

namespace zor::mesh {

struct SendContext {
  std::shared_ptr<PeerTable> peers;
  net::DatagramSender sender;
  uint64_t local_node_id = 0;
  // Carried in the routing header of packets this node originates: the low
  // 32 bits of its node id.
  uint32_t routing_value = 0;

  // True when `path` is partitioned (one shard read lock).
  bool is_partitioned(const net::PeerAddr& path) const { return peers->partitioned.contains(path); }
};

}  // namespace zor::mesh
