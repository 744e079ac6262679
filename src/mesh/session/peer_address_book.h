// PeerAddressBook: the address last recorded for each peer, node id ->
// PeerAddr. It is the node's one per-peer address record: session
// installation and every liveness refresh (connect, accept, verified
// heartbeat, opened packet) write it through the failure detector, route
// failover reads the failed peer's address from it, and eviction forgets an
// address only while it is still the evicted session's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/sharded_map.h"
#include "net/peer_addr.h"

namespace zor::mesh {

class PeerAddressBook {
 public:
  PeerAddressBook();
  PeerAddressBook(const PeerAddressBook&) = delete;
  PeerAddressBook& operator=(const PeerAddressBook&) = delete;

  // Records `addr` as the peer's address, replacing any earlier one.
  void record(uint64_t node_id, const net::PeerAddr& addr);
  std::optional<net::PeerAddr> get(uint64_t node_id) const;
  // Forgets the peer's address only while it is still `addr` (a newer
  // session may have moved the peer); true when it was removed.
  bool forget_if(uint64_t node_id, const net::PeerAddr& addr);
  size_t len() const { return addrs_.len(); }

 private:
  ShardedMap<uint64_t, net::PeerAddr> addrs_;
};

}  // namespace zor::mesh
