// The tables the intake of received capability announcements keeps.
//
//   AnnouncementSeen       (origin node id, version, direct copy?) -> the
//                          monotonic instant the copy was accepted; a copy
//                          whose key is present is dropped unprocessed. The
//                          direct copy (hop count 0) and the relayed copies
//                          of one version are tracked apart. Entries age out
//                          after the seen lifetime (600 s).
//   RelayedAnnouncements   origin node id -> the highest version this node
//                          relayed of that origin's signed announcement (with
//                          the raised hop count), with the monotonic instant
//                          it was stored. A copy expires when its age by its
//                          own timestamp or by its storage instant reaches
//                          its ttl_secs, so a copy stamped in the future
//                          cannot live for ever.
//   PeerEntities           node id -> entity id of peers that announced
//                          themselves signed and directly, the origin index
//                          (origin hash -> node id) and the directory
//                          (entity id -> node id) rebuilt after each new
//                          binding, all changed together under one lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <boost/functional/hash.hpp>

#include "base/sharded_map.h"
#include "capability/announcement.h"
#include "identity/entity.h"

namespace zor::mesh {

struct SeenKey {
    uint64_t origin = 0;
    uint64_t version = 0;
    bool direct = false;
    friend bool operator==(const SeenKey&, const SeenKey&) = default;
};
struct SeenKeyHash {
    size_t operator()(const SeenKey& k) const noexcept {
        size_t h = 0;
        boost::hash_combine(h, k.origin);
        boost::hash_combine(h, k.version);
        boost::hash_combine(h, k.direct);
        return h;
    }
};

class AnnouncementSeen {
public:
    explicit AnnouncementSeen(size_t shards) : map_(shards) {}
    bool contains(const SeenKey& k) const { return map_.contains(k); }
    // Inserts the key, or refreshes its instant.
    void record(const SeenKey& k, uint64_t now_ns) { map_.insert(k, now_ns); }
    // Removes the entries accepted `lifetime` or longer before `now_ns`;
    // returns how many.
    size_t sweep(uint64_t now_ns, uint64_t lifetime_ns);
    size_t len() const { return map_.len(); }

private:
    ShardedMap<SeenKey, uint64_t, SeenKeyHash> map_;
};

struct RelayedCopy {
    capability::CapabilityAnnouncement announcement;  // hop count already raised
    uint64_t stored_at_ns = 0;                        // monotonic
};

// Whether a relayed copy has expired at the given instants: its age in whole
// seconds by wall clock against its timestamp (0 when the stamp lies ahead)
// or by monotonic clock against its storage instant has reached ttl_secs.
bool relayed_copy_expired(const RelayedCopy& c, uint64_t wall_now_ns, uint64_t mono_now_ns);

class RelayedAnnouncements {
public:
    explicit RelayedAnnouncements(size_t shards) : map_(shards) {}
    // Stores `copy` when the origin has none or a lower version; true when stored.
    bool offer(const capability::CapabilityAnnouncement& copy, uint64_t now_ns);
    std::optional<RelayedCopy> get(uint64_t origin) const { return map_.get(origin); }
    // Unexpired copies of every origin but `except`, serialised, one shard
    // at a time under its read lock.
    std::vector<std::string> unexpired_json(uint64_t except, uint64_t wall_now_ns, uint64_t mono_now_ns) const;
    // Removes expired copies; returns how many.
    size_t sweep(uint64_t wall_now_ns, uint64_t mono_now_ns);
    size_t len() const { return map_.len(); }

private:
    ShardedMap<uint64_t, RelayedCopy> map_;
};

// Why an announcement event was dropped, one counter per reason.
enum class AnnounceDrop : uint8_t {
    Unparsable,
    AllowListTooLong,
    DirectFromOther,
    OwnAnnouncement,
    AlreadySeen,
    Unsigned,
    BadSignature,
    NodeIdMismatch,
    EntityConflict,
    kCount
};

class AnnounceCounters {
public:
    void count(AnnounceDrop r) noexcept { drops_[static_cast<size_t>(r)].fetch_add(1, std::memory_order_relaxed); }
    uint64_t get(AnnounceDrop r) const noexcept { return drops_[static_cast<size_t>(r)].load(std::memory_order_relaxed); }
    std::atomic<uint64_t> applied{0};
    std::atomic<uint64_t> relays_started{0};

private:
    std::array<std::atomic<uint64_t>, static_cast<size_t>(AnnounceDrop::kCount)> drops_{};
};

enum class EntityBinding : uint8_t { Registered, AlreadyBound, Conflict };

class PeerEntities {
public:
    // Binds node -> entity unless the node is bound already (see the head
    // of this file).
    EntityBinding register_peer_entity(uint64_t node_id, const identity::EntityId& entity);
    // Unbinds a departed node: its entity, its origin entry (when it still
    // names this node) and its place in the directory. The entity it had,
    // if any.
    std::optional<identity::EntityId> forget_peer(uint64_t node_id);
    std::optional<identity::EntityId> get(uint64_t node_id) const;
    std::optional<uint64_t> node_of_origin(uint64_t origin_hash) const;
    std::optional<uint64_t> node_of_entity(const identity::EntityId& entity) const;
    // Every (node id, entity id) binding, copied under the registry lock.
    std::vector<std::pair<uint64_t, identity::EntityId>> snapshot() const;

private:
    void rebuild_directory();  // mu_ held

    mutable std::mutex mu_;  // the registry lock
    std::unordered_map<uint64_t, identity::EntityId> peer_entity_ids_;  // guarded by mu_
    std::unordered_map<uint64_t, uint64_t> origin_index_;             // guarded by mu_
    std::shared_ptr<const std::map<identity::EntityId, uint64_t>> directory_;  // guarded by mu_; rebuilt per binding
};

}  // namespace zor::mesh
