// The channel access guard: a publisher's record of which peers it admitted
// to which channels, and the publish-time admission that filters a
// roster's targets.
//
// Shape:
//   bloom       4096 bytes (32768 bits), two bits per (node id, channel hash)
//               pair, set with atomic bit-or and never cleared: a clear bit
//               rejects a pair that was never admitted without any lock
//   by_hash     set of (subject, channel hash): fast index, may miss a pair
//   by_name     set of (subject, ChannelName): the authoritative list
//   revocations count of revoke calls
// Each set is sharded with a reader-writer lock per shard; an operation holds
// at most one shard lock at a time. `check` repairs a pair that by_name holds
// but by_hash misses.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/endian.h"
#include "base/sharded_map.h"
#include "channel/name.h"
#include "channel/roster.h"
#include "identity/chain.h"
#include "identity/entity.h"
#include "identity/keyed_hash.h"
#include "identity/token_cache.h"

namespace zor::channel {

// Who is admitted: a kind (0 = a mesh node) and an id (for kind 0, the
// peer's node id).
struct AuthSubject {
  uint64_t kind = 0;
  uint64_t id = 0;

  static constexpr AuthSubject node(uint64_t node_id) { return {0, node_id}; }
  friend bool operator==(const AuthSubject&, const AuthSubject&) = default;
};

// A channel's subnet visibility, stored as 0 to 3 in this order.
enum class ChannelVisibility : uint8_t { SubnetLocal = 0, ParentVisible = 1, Exported = 2, Global = 3 };

// "subnet-local", "parent-visible", "exported", "global".
std::string_view visibility_name(ChannelVisibility v);
std::optional<ChannelVisibility> parse_visibility(std::string_view text);

// Subnet ids: first level in bits 24..31, fourth in bits 0..7, a level of 0
// is absent, 0 is the root. x lies inside s when they agree on s's levels.
uint32_t subnet_depth_mask(uint32_t s);
bool subnet_contains(uint32_t s, uint32_t x);

// The node's subnet visibility state: export lists by channel hash and the
// counters of the publish-time visibility test.
struct SubnetVisibilityState {
  SubnetVisibilityState() : export_lists(4) {}
  ShardedMap<uint64_t, std::vector<uint32_t>, identity::RandomKeyedHash> export_lists;
  std::atomic<uint64_t> visibility_passed{0};
  std::atomic<uint64_t> visibility_denied{0};

  std::optional<std::vector<uint32_t>> export_list(uint64_t channel_hash) const { return export_lists.get(channel_hash); }
};

// (peer node id, channel hash), the key of a presented chain.
struct PeerChannel {
  uint64_t node = 0;
  uint64_t channel_hash = 0;
  friend bool operator==(const PeerChannel&, const PeerChannel&) = default;
};
inline std::array<uint8_t, 16> hash_bytes(const PeerChannel& k) {
  std::array<uint8_t, 16> b{};
  store_le(b.data(), k.node);
  store_le(b.data() + 8, k.channel_hash);
  return b;
}

// The delegation chain a peer presented to subscribe, the channel hash
// recorded with it, and whether it was once verified with signatures.
struct SubscriberChain {
  identity::DelegationChain chain;
  uint64_t channel_hash = 0;
  mutable std::atomic<bool> verified_once{false};

  SubscriberChain(identity::DelegationChain c, uint64_t h) : chain(std::move(c)), channel_hash(h) {}
  SubscriberChain(SubscriberChain&& o) noexcept
      : chain(std::move(o.chain)), channel_hash(o.channel_hash), verified_once(o.verified_once.load()) {}
  SubscriberChain& operator=(SubscriberChain&& o) noexcept {
    chain = std::move(o.chain);
    channel_hash = o.channel_hash;
    verified_once.store(o.verified_once.load());
    return *this;
  }
};

using PeerSubnets = ShardedMap<uint64_t, uint32_t, identity::RandomKeyedHash>;
using PeerEntityIds = ShardedMap<uint64_t, identity::EntityId, identity::RandomKeyedHash>;
using SubscriberChains = ShardedMap<PeerChannel, SubscriberChain, identity::RandomKeyedHash>;

class AuthGuard;

// What one publish's admission reads: the channel, and the node's state.
// Pointers marked optional may be null; the others must not be.
struct PublishContext {
  const ChannelKey* channel = nullptr;
  ChannelVisibility visibility = ChannelVisibility::Global;
  bool enforces_tokens = false;  // configured, and require_token or token_roots set
  std::span<const identity::EntityId> token_roots;
  const std::vector<uint32_t>* export_list = nullptr;  // optional: exported channels only

  uint32_t own_subnet = 0;
  const PeerSubnets* peer_subnets = nullptr;  // or, when null, subnet_of
  std::function<std::optional<uint32_t>(uint64_t)> subnet_of;
  SubnetVisibilityState* subnet_visibility = nullptr;  // optional
  const PeerEntityIds* peer_entity_ids = nullptr;  // or, when null, entity_of
  std::function<std::optional<identity::EntityId>(uint64_t)> entity_of;
  const identity::TokenCache* token_cache = nullptr;  // optional
  SubscriberChains* subscriber_chains = nullptr;
  SubscriberRoster* roster = nullptr;
};

class AuthGuard {
 public:
  static constexpr size_t kBloomBytes = 4096;
  static constexpr uint64_t kBloomMask = 0x7fff;

  AuthGuard();

  void authorize(uint64_t node_id, const ChannelName& name);
  void revoke(uint64_t node_id, const ChannelName& name);
  bool is_authorized(const AuthSubject& subject, const ChannelName& name) const;
  // The fast admission test of the publish path; `hash` is the name's hash.
  bool check(uint64_t node_id, const ChannelName& name, uint64_t hash);
  // Visibility, guard check, then on token-enforcing channels the peer's
  // stored chain; a peer whose chain no longer verifies is evicted from the
  // guard, the roster and the chain map at once.
  bool admit_for_publish(const PublishContext& ctx, uint64_t peer);

  uint64_t revocations() const { return revocations_.load(std::memory_order_relaxed); }
  // The two bloom positions of a pair (bits of the 32768-bit filter).
  static std::array<uint64_t, 2> bloom_positions(uint64_t node_id, uint64_t hash);
  bool bloom_may_contain(uint64_t node_id, uint64_t hash) const;
  bool indexed_by_hash(uint64_t node_id, uint64_t hash) const {
    return by_hash_.contains(SubjectHash{AuthSubject::node(node_id), hash});
  }
  // Drops a pair from the hash index only, as a revoke of another name with
  // the same 64-bit hash does; by_name stays authoritative.
  void forget_hash_index(uint64_t node_id, uint64_t hash) {
    by_hash_.remove(SubjectHash{AuthSubject::node(node_id), hash});
  }

 private:
  struct SubjectHash {
    AuthSubject subject;
    uint64_t hash = 0;
    uint64_t keyed_hash(uint64_t key) const;
    friend bool operator==(const SubjectHash&, const SubjectHash&) = default;
  };
  struct SubjectName {
    AuthSubject subject;
    ChannelName name;
    uint64_t keyed_hash(uint64_t key) const;
    friend bool operator==(const SubjectName&, const SubjectName&) = default;
  };

  bool visible(const PublishContext& ctx, uint64_t peer) const;
  bool chain_still_verifies(const PublishContext& ctx, uint64_t peer) const;
  void evict(const PublishContext& ctx, uint64_t peer);

  std::array<std::atomic<uint8_t>, kBloomBytes> bloom_{};
  ShardedMap<SubjectHash, Unit, identity::RandomKeyedHash> by_hash_;
  ShardedMap<SubjectName, Unit, identity::RandomKeyedHash> by_name_;
  std::atomic<uint64_t> revocations_{0};
};

}  // namespace zor::channel
