// Channel subscriber rosters: for every channel a publishing node serves,
// the peers that subscribed to it, directly (they get every publish) or as
// members of a named queue group (each publish goes to one member of each
// group, in turn), with a reverse index from peer to channels.
//
// Shape:
//   by_channel: ChannelKey -> shared ChannelMembers { direct: set of node ids;
//               queue_groups: name -> shared QueueGroup }
//   by_node:    node id -> shared set of ChannelKey
//   QueueGroup: members (a shared immutable list in a SwapSlot, replaced
//               wholesale; in join order except that a removal moves the last
//               member into the freed place), next (round-robin position),
//               writer_lock (spin lock serialising writers of members, so a
//               copy-and-replace never loses another writer's change;
//               readers take only the slot's short pointer-copy lock).
//
// Invariants, kept by the operations rather than by one lock over both maps:
// for one channel a node is in `direct` or in exactly one group; a node is in
// by_node with a key exactly when it is a member of that channel; empty
// groups, channels and node entries are removed.
//
// Lock order: a by_channel shard, then at most one inner set shard or one
// group's writer_lock; by_node is locked only after the by_channel shard is
// released.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sharded_map.h"
#include "base/swap_slot.h"
#include "channel/name.h"
#include "identity/keyed_hash.h"

namespace zor::channel {

// An empty value for the maps used as sets.
struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

template <class K>
using ConcurrentSet = ShardedMap<K, Unit, identity::RandomKeyedHash>;

// Shard count of the small per-channel and per-node sets.
inline constexpr size_t kInnerSetShards = 4;

struct QueueGroup {
  SwapSlot<std::vector<uint64_t>> members{std::make_shared<const std::vector<uint64_t>>()};
  std::atomic<uint64_t> next{0};
  std::atomic_flag writer_lock;

  std::shared_ptr<const std::vector<uint64_t>> load() const { return members.load(); }
};

struct ChannelMembers {
  ChannelMembers() : direct(kInnerSetShards), queue_groups(kInnerSetShards) {}

  ConcurrentSet<uint64_t> direct;
  ShardedMap<std::string, std::shared_ptr<QueueGroup>, identity::RandomKeyedHash> queue_groups;
};

// Removes the node's membership (direct or in a group); true when there was
// one. A group left empty is removed.
bool remove_membership(ChannelMembers& members, uint64_t node);
// No direct member and no group with a member.
bool is_empty(const ChannelMembers& members);

class SubscriberRoster {
 public:
  SubscriberRoster();

  // Makes the node a member of the channel, directly (no group) or in the
  // named queue group, moving it out of any other place in that channel.
  void add(const ChannelKey& key, uint64_t node, std::optional<std::string_view> group = std::nullopt);
  // Ends the node's membership in the channel; a non-member changes nothing.
  void remove(const ChannelKey& key, uint64_t node);
  // Ends every membership of the node; returns the channels it was in.
  std::vector<ChannelKey> remove_node(uint64_t node);
  // The node ids one publish on the channel goes to, before the access
  // guard's filter: every direct subscriber, then one member of each
  // non-empty queue group (advancing the group's round-robin position), with
  // no id twice.
  std::vector<uint64_t> publish_targets(const ChannelKey& key) const;

  // Channels the node is a member of (a copy).
  std::vector<ChannelKey> channels_of(uint64_t node) const;
  size_t channel_count() const { return by_channel_.len(); }
  size_t node_count() const { return by_node_.len(); }
  bool has_channel(const ChannelKey& key) const { return by_channel_.contains(key); }

 private:
  ShardedMap<ChannelKey, std::shared_ptr<ChannelMembers>, identity::RandomKeyedHash> by_channel_;
  ShardedMap<uint64_t, std::shared_ptr<ConcurrentSet<ChannelKey>>, identity::RandomKeyedHash> by_node_;
};

}  // namespace zor::channel
