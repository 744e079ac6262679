// Intake of capability announcements (message kind 0x0C00).
//
// Each event of a packet is one announcement as JSON, handled on its own:
// a bad event is dropped (and counted by reason) and the next goes on.
//   1. parse (object or array form, nothing but whitespace after it)
//   2. at most 64 entries in each allow-list
//   3. a direct copy (hop count 0) must come from the node it names
//   4. the node's own announcement coming back is dropped
//      stale: timestamp_ns + the honoured TTL (min(ttl_secs, the ceiling))
//      more than the clock skew in the past is dropped, so a replay of an
//      expired copy never comes back to life
//   5. (origin, version, direct?) already accepted, or a version below every
//      one the origin's full seen list holds: dropped
//      a relayed copy of a new relayed origin from a peer that used its
//      quota up: dropped before any signature work
//   6. unsigned while signatures are required, or a signature that does not
//      verify: dropped
//   7. the node id must be the one its entity id derives
//   8. a direct signed copy binds the sender to its entity id; a sender
//      bound to another entity is dropped; a relayed copy of an origin that
//      is not a directly connected peer is admitted to the relayed origins
//      (relayed_origins.h), evicting the farthest, oldest one at the cap, or
//      is dropped; any other copy releases its origin from them
//   9. (the subnet a direct signed copy assigns the sender goes here)
//  10. the copy is recorded as accepted
//  11. a relayed copy teaches a route to its origin through the sender,
//      metric hop count + 2
//  12-14. below the hop limit (15) the copy is relayed, hop count + 1 and
//      re-encoded, to every other session but the sender and the next hop
//      toward the origin; a signed one is kept as the origin's relayed copy
//      when its version is the highest seen
//  15. the reserved placement metadata keys are removed
//  16. heat tags are screened (screen_received_placement_tags)
//  17. the announcement is folded into the capability index (and the
//      sensing follow-ups go after it)
//  18. (the origin's per-node entry is cleared here)
// Every rejection in 1-8 happens before the first write (8), and nothing
// after 8 rejects. Nothing is ever answered to the sender.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/sharded_map.h"
#include "base/socket_addr.h"
#include "capability/announcement.h"
#include "identity/subnet_id.h"
#include "identity/subnet_policy.h"
#include "mesh/dispatch/dispatch.h"
#include "mesh/send/send_context.h"

namespace zor::net {
class RoutingTable;
}

namespace zor::mesh {

class MeshNode;
class Lifecycle;
struct CapabilityState;
struct OrgState;
class AnnouncementSeen;
class RelayedAnnouncements;
struct PeerIdentity;
class AnnounceCounters;
class PeerTable;
class RelayedOrigins;

inline constexpr size_t kMaxAllowListEntries = 64;

// What the intake works on: components of the node, never the node.
struct AnnounceIntake {
    uint64_t local_node_id = 0;
    bool require_signed = true;
    std::shared_ptr<AnnouncementSeen> seen;
    std::shared_ptr<RelayedAnnouncements> relayed;
    std::shared_ptr<RelayedOrigins> origins;
    // The node's announcement TTL ceiling and clock skew, in nanoseconds,
    // and the accepted-copy lifetime.
    uint64_t ttl_ceiling_secs = UINT32_MAX;
    uint64_t clock_skew_ns = 0;
    uint64_t seen_lifetime_ns = 0;
    std::shared_ptr<PeerIdentity> identities;  // the peer entity bindings
    std::shared_ptr<net::RoutingTable> routes;
    std::shared_ptr<CapabilityState> capabilities;
    std::shared_ptr<ShardedMap<SocketAddr, uint8_t, SocketAddrHash>> blocked;
    std::shared_ptr<Lifecycle> lifecycle;  // relay tasks live in its scope
    std::shared_ptr<AnnounceCounters> counters;
    SendContext send;
    // With a subnet policy: where a direct signed announcement's sender's
    // subnet is recorded.
    std::shared_ptr<const identity::SubnetPolicy> subnet_policy;
    std::shared_ptr<ShardedMap<uint64_t, identity::SubnetId>> peer_subnets;
    // The installed revocation store's floors bind or refuse owner
    // certificates as the fold takes them.
    std::shared_ptr<OrgState> org;
    // With sensing on: the paced interest lookups after each fold.
    std::function<void(uint64_t now_ns)> after_fold;

    static std::shared_ptr<AnnounceIntake> of(const MeshNode& node);
};

// What became of one event.
enum class IntakeResult : uint8_t { Applied, Dropped };

// Steps 1-18 for one event from `sender`, at monotonic `now_ns` and wall
// clock `wall_ns` (Unix nanoseconds; the first form reads the wall clock).
IntakeResult take_announcement(const AnnounceIntake& intake, uint64_t sender, std::string_view json, uint64_t now_ns);
IntakeResult take_announcement(const AnnounceIntake& intake, uint64_t sender, std::string_view json, uint64_t now_ns,
                               uint64_t wall_ns);

// The kinds-table row of 0x0C00.
Admission handle_capability_announce(InboundSessionHandler& session, const InboundPacket& packet,
                                     wire::ReliabilityMode& stream, bool held);

// Removes the placement keys a received announcement may not set:
// "owner", "intent", "priority", "colocate-with", "colocate-with-strict".
void strip_reserved_metadata(capability::CapabilityAnnouncement& a);

// Keeps the heat tags some causal tag of the same key backs, and at most 256
// blob heat tags ("heat:blob:..."); every other tag is untouched.
void screen_received_placement_tags(capability::TagSet& tags);

// The sessions a relay of `origin`'s announcement from `sender` goes to:
// every session but the sender's, the one at the next hop toward the
// origin, blocked addresses and partitioned paths.
std::vector<uint64_t> relay_targets(const PeerTable& peers, const net::RoutingTable* routes,
                                    const ShardedMap<SocketAddr, uint8_t, SocketAddrHash>* blocked, uint64_t origin,
                                    uint64_t sender);

// Relays `payload` (one announcement's JSON) to every session but the
// sender's and the one that is the next hop toward `origin`, one after
// another, in a task of the node's scope.
void spawn_announcement_relay(const AnnounceIntake& intake, Bytes payload, uint64_t origin, uint64_t sender);

}  // namespace zor::mesh
