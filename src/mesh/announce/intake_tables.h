// The tables the intake of received capability announcements keeps.
//
//   AnnouncementSeen       origin node id -> the copies of its announcement
//                          accepted: (version, direct copy?, the monotonic
//                          instant accepted, how long the record is held),
//                          at most kSeenCopiesPerOrigin, the lowest version
//                          leaving first. A copy whose (origin, version,
//                          direct?) is present, or whose version is below
//                          every one a full list holds, is dropped
//                          unprocessed. The direct copy (hop count 0) and the
//                          relayed copies of one version are tracked apart.
//                          A record ages out after the larger of the seen
//                          lifetime (600 s) and its own hold (the honoured
//                          TTL plus the clock skew: as long as the copy could
//                          be taken for fresh).
//   RelayedAnnouncements   origin node id -> the highest version this node
//                          relayed of that origin's signed announcement (with
//                          the raised hop count), with the monotonic instant
//                          it was stored. A copy expires when its age by its
//                          own timestamp or by its storage instant reaches
//                          its honoured TTL (ttl_secs, at most the ceiling),
//                          so a copy stamped in the future or with a huge
//                          TTL cannot live for ever.
//   PeerEntities           node id -> entity id of peers that announced
//                          themselves signed and directly, the origin index
//                          (origin hash -> node id) and the directory
//                          (entity id -> node id) rebuilt after each new
//                          binding, all changed together under one lock.
// How many origins the first two hold is bounded by RelayedOrigins
// (relayed_origins.h) and by the node's sessions.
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

inline constexpr size_t kSeenCopiesPerOrigin = 8;

class AnnouncementSeen {
public:
    enum class Look : uint8_t { New, Seen, Superseded };

    explicit AnnouncementSeen(size_t shards) : map_(shards) {}
    // Seen: this copy was accepted; Superseded: a full list holds only
    // higher versions of the origin; New otherwise.
    Look look(const SeenKey& k) const;
    bool contains(const SeenKey& k) const { return look(k) == Look::Seen; }
    // Inserts the copy, or refreshes its instant and hold; a full list
    // gives up its lowest version.
    void record(const SeenKey& k, uint64_t now_ns, uint64_t hold_ns = 0);
    // Removes every record of `origin`.
    void forget(uint64_t origin);
    // Removes the records accepted max(`lifetime`, their hold) or longer
    // before `now_ns`; returns how many.
    size_t sweep(uint64_t now_ns, uint64_t lifetime_ns);
    // Records held, over every origin.
    size_t len() const { return count_.load(std::memory_order_relaxed); }
    size_t origins() const { return map_.len(); }

private:
    struct Copy {
        uint64_t version = 0;
        bool direct = false;
        uint64_t at_ns = 0;
        uint64_t hold_ns = 0;
    };
    ShardedMap<uint64_t, std::vector<Copy>> map_;
    std::atomic<size_t> count_{0};
};

struct RelayedCopy {
    capability::CapabilityAnnouncement announcement;  // hop count already raised
    uint64_t stored_at_ns = 0;                        // monotonic
};

// Whether a relayed copy has expired at the given instants: its age in whole
// seconds by wall clock against its timestamp (0 when the stamp lies ahead)
// or by monotonic clock against its storage instant has reached
// min(ttl_secs, ceiling_secs).
bool relayed_copy_expired(const RelayedCopy& c, uint64_t wall_now_ns, uint64_t mono_now_ns, uint32_t ceiling_secs);

class RelayedAnnouncements {
public:
    explicit RelayedAnnouncements(size_t shards, uint32_t ttl_ceiling_secs = UINT32_MAX)
        : map_(shards), ceiling_secs_(ttl_ceiling_secs) {}
    // Stores `copy` when the origin has none or a lower version; true when stored.
    bool offer(const capability::CapabilityAnnouncement& copy, uint64_t now_ns);
    std::optional<RelayedCopy> get(uint64_t origin) const { return map_.get(origin); }
    // Unexpired copies of every origin but `except`, serialised, one shard
    // at a time under its read lock.
    std::vector<std::string> unexpired_json(uint64_t except, uint64_t wall_now_ns, uint64_t mono_now_ns) const;
    // Removes expired copies; returns how many.
    size_t sweep(uint64_t wall_now_ns, uint64_t mono_now_ns);
    void remove(uint64_t origin) { (void)map_.remove(origin); }
    size_t len() const { return map_.len(); }

private:
    ShardedMap<uint64_t, RelayedCopy> map_;
    uint32_t ceiling_secs_;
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
    Stale,             // timestamp_ns + honoured TTL past, beyond the clock skew
    Superseded,        // below every version a full seen list holds
    RelayedPeerQuota,  // a new relayed origin from a peer that used its quota up
    RelayedTableFull,  // a new relayed origin farther than every one held, at the cap
    kCount
};

class AnnounceCounters {
public:
    void count(AnnounceDrop r) noexcept { drops_[static_cast<size_t>(r)].fetch_add(1, std::memory_order_relaxed); }
    uint64_t get(AnnounceDrop r) const noexcept { return drops_[static_cast<size_t>(r)].load(std::memory_order_relaxed); }
    std::atomic<uint64_t> applied{0};
    std::atomic<uint64_t> relays_started{0};
    // Accepted announcements whose ttl_secs was above the ceiling.
    std::atomic<uint64_t> ttl_capped{0};
    // Relayed origins evicted for room (with their fold entry, relayed copy
    // and seen records), and relayed origins whose hold ended.
    std::atomic<uint64_t> relayed_evicted{0};
    std::atomic<uint64_t> relayed_expired{0};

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
