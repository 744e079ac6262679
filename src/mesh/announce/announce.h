// Building, signing, self-indexing and broadcasting the node's own
// capability announcement.
//
// One attempt (announce):
//   1. the announce lock, within a 30 s budget taken in 50 ms slices of an
//      asynchronous wait (a worker is never blocked); on giving up, the
//      Connection error "announce: the announce lock was not obtainable
//      within 30s; refusing rather than blocking an exported call
//      indefinitely" and nothing changed;
//   2. the working set: the given set (stored as the current set) or a copy
//      of the current set (empty when none was ever given);
//   3. derived tags (derived_tags.h): public services, own tools, the
//      stream-ack-ranges tag, then under the NAT lock the NAT tag and the
//      reflexive address;
//   4. the next version (taken even when nothing is sent), the local
//      capability state, the signed public record with hop count 0;
//   5. the full record (with the protected services' tags) folded into the
//      node's own capability index, the public one stored as the last
//      announcement;
//   6. pacing (decide_pacing): send now, or one deferred broadcast of
//      whatever is stored when the interval has passed;
//   7. the lock released, the stored announcement prepared and sent to every
//      session, one after another; single send failures are dropped.
//
// Every task here holds the components it uses (AnnounceContext), never the
// node; deferred broadcasts live in the node's task scope.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/duration.h"
#include "bus/adapter.h"
#include "capability/capability_set.h"
#include "mesh/announce/announce_state.h"
#include "mesh/send/send_context.h"
#include "rt/sync.h"
#include "rt/task.h"

namespace zor::mesh {

class MeshNode;
struct NodeCore;
struct NatState;
struct CapabilityState;
class Lifecycle;

inline constexpr Duration kAnnounceLockBudget = Duration::from_secs(30);
inline constexpr Duration kAnnounceLockSlice = Duration::from_millis(50);
// The lifetime of explicit announcements and refreshes.
inline constexpr Duration kDefaultAnnounceTtl = Duration::from_secs(300);
// Attempts of announce_with_retries.
inline constexpr int kAnnounceAttempts = 4;

struct OrgState;

struct AnnounceContext {
    std::shared_ptr<NodeCore> core;
    std::shared_ptr<AnnounceState> state;
    std::shared_ptr<NatState> nat;
    std::shared_ptr<CapabilityState> capabilities;
    std::shared_ptr<Lifecycle> lifecycle;
    SendContext send;
    Duration min_interval;  // broadcasts are paced to one per this
    std::shared_ptr<OrgState> org;  // owner certificate and scoped records

    static AnnounceContext of(const MeshNode& node);
};

// Takes the lock within `budget`, waiting at most `slice` at a time; nothing
// when the budget ran out.
rt::Task<std::optional<rt::SemaphorePermit>> take_announce_lock(const rt::Semaphore& lock, Duration budget,
                                                                Duration slice);
// The refusal when the budget ran out.
bus::AdapterError announce_lock_refusal(Duration budget);

// The pacing decision of one build at monotonic `now_ns`, made under the
// pacing mutex by the caller.
struct PacingDecision {
    bool send_now = false;
    std::optional<uint64_t> previous_last_sent;  // send_now: to put back if nothing is sent
    uint64_t send_generation = 0;                // send_now: the generation this decision took
    bool schedule = false;                       // !send_now: a deferred broadcast is to be scheduled
    uint64_t deferral_seq = 0;                   // schedule: its sequence
    uint64_t delay_ns = 0;                       // schedule: the remaining interval
};
PacingDecision decide_pacing(AnnouncePacing& p, uint64_t now_ns, uint64_t min_interval_ns, uint64_t service_generation,
                             bool force);

// What one broadcast sends.
struct BroadcastPayload {
    Bytes announcement;  // the stored public record's JSON
    std::vector<Bytes> scoped_records;
    uint64_t service_generation = 0;
};

// The stored announcement as bytes, or nothing when none is stored or the
// served services changed since it was built.
std::optional<BroadcastPayload> prepare_announcement_broadcast(const AnnounceContext& ctx, uint64_t now_secs);
// Sends the payload to every session the node holds when it starts, one
// after another; failures are dropped.
rt::Task<void> broadcast_announcement(AnnounceContext ctx, BroadcastPayload payload);
// Sends the stored announcement to one peer (after a new session); nothing
// when none can be prepared.
rt::Task<void> send_own_announcement(AnnounceContext ctx, uint64_t peer_node_id);

rt::Task<Result<AnnounceOutcome, bus::AdapterError>> announce(AnnounceContext ctx, Duration ttl,
                                                              std::optional<capability::CapabilitySet> caps,
                                                              bool force);
// Up to four attempts; a NotSent attempt is rebuilt at once with pacing
// bypassed (and no set: the first attempt stored it).
rt::Task<Result<AnnounceOutcome, bus::AdapterError>> announce_with_retries(
    AnnounceContext ctx, Duration ttl, std::optional<capability::CapabilitySet> caps, bool force);
rt::Task<Result<AnnounceOutcome, bus::AdapterError>> reannounce_capabilities(
    AnnounceContext ctx, Duration ttl, std::optional<capability::CapabilitySet> caps = std::nullopt);
// A re-announcement with the default lifetime whose result is dropped; a
// node shutting down does nothing.
rt::Task<void> refresh_announcement(AnnounceContext ctx);

// Schedules the deferred broadcast of sequence `seq` after `delay`; a node
// shutting down clears the pending mark instead.
void schedule_deferred_broadcast(const AnnounceContext& ctx, uint64_t delay_ns, uint64_t seq);

}  // namespace zor::mesh
