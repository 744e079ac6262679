// PartitionSet: the peer paths this node treats as cut off. Nothing is sent
// on a partitioned path: the subprotocol sends and push_to report success
// without sending, the heartbeat cycle skips the peer. Who partitions and
// heals a path is the caller's business; this set only answers.
//
// A sharded set: a membership test takes one shard's read lock.
#pragma once

#include <cstddef>

#include "base/sharded_map.h"
#include "net/peer_addr.h"

namespace zor::mesh {

class PartitionSet {
 public:
  explicit PartitionSet(size_t shard_count) : paths_(shard_count) {}

  bool contains(const net::PeerAddr& path) const { return paths_.contains(path); }
  void partition(const net::PeerAddr& path) { paths_.insert(path, true); }
  // True when the path was partitioned.
  bool heal(const net::PeerAddr& path) { return paths_.remove(path).has_value(); }
  size_t size() const { return paths_.len(); }

 private:
  ShardedMap<net::PeerAddr, bool, net::PeerAddrHash> paths_;
};

}  // namespace zor::mesh
