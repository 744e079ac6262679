// NatState: one component of a mesh node. The node's NAT class, reflexive address and traversal state.
// A node holds it by shared pointer; tasks that work on it hold their own.
//
// Readers of the class (one atomic byte) and of the reflexive address (a
// swappable slot) never take a lock; every writer of the class, the address
// and the override flag takes `lock`, so the three change as one. Lock
// order: `lock`, then an upgrade-schedule shard.
//
// The pending tables are keyed so that each holds at most one waiter per
// key; an insertion replaces (and so closes) an older waiter's channel, and
// a removal after a wait takes the entry only while it still holds the
// waiter's own request id.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/sharded_map.h"
#include "base/socket_addr.h"
#include "base/swap_slot.h"
#include "rt/sync.h"
#include "mesh/connect/nat_class.h"
#include "mesh/connect/traversal_wire.h"
#include "mesh/connect/upgrade_schedule.h"
#include "rt/oneshot.h"

namespace zor::mesh {

struct RoutedHandshakes;
class TraversalJournal;

// A reflexive probe waiting for its reply.
struct PendingReflexProbe {
    uint64_t probe_id = 0;
    rt::oneshot::Sender<SocketAddr> reply;
};

// What a rendezvous request learns: the introduction, or the refusal.
struct RendezvousOutcome {
    std::optional<PunchIntroduce> introduction;
    PunchRejectReason refusal = PunchRejectReason::Unspecified;
};
// A punch request waiting at its coordinator, keyed by target.
struct PendingRendezvous {
    uint64_t coordinator = 0;
    uint64_t request_id = 0;
    uint32_t nonce = 0;
    rt::oneshot::Sender<RendezvousOutcome> outcome;
};
// A requester waiting for the target's PunchAck, keyed by target.
struct PendingPunchNotice {
    uint64_t coordinator = 0;
    uint64_t request_id = 0;
    rt::oneshot::Sender<PunchAck> ack;
};
// A punch waiting for the other side's "PH" probe, keyed by its address.
struct PendingPunch {
    uint64_t probe_id = 0;  // the other side's node id
    uint64_t attempt = 0;   // which punch registered it
    rt::oneshot::Sender<PunchProbe> probe;
    // Cancelled when a newer punch to the same address replaces this one
    // (or the node stops): its probes stop.
    rt::CancellationToken cancelled;
};

// A coordinator's answer to one PunchRequest, kept for the punch timeout
// after it was made: a repeat of the request (same requester, target and
// nonce) gets the same answer again instead of a second punch, and the
// introductions are repeated until each side's PunchAck passes through the
// coordinator (that side has its introduction) or the record expires.
struct RendezvousAnswer {
    uint32_t nonce = 0;
    std::optional<PunchIntroduce> to_requester;  // none: the request was refused
    std::optional<PunchIntroduce> to_target;
    PunchRejectReason refusal = PunchRejectReason::Unspecified;
    uint64_t expires_ns = 0;  // monotonic
    // Set (under the table's lock) when that side's PunchAck was forwarded here.
    bool requester_acked = false;
    bool target_acked = false;
};
// A punch this node runs, keyed by the other side's node id: an
// introduction repeated by its coordinator (same coordinator, address and
// fire time) is answered from it (the PunchAck again once the other side's
// probe arrived) instead of starting a second punch.
struct PunchRecord {
    uint64_t coordinator = 0;
    PunchIntroduce intro;
    uint64_t attempt = 0;
    uint64_t expires_ns = 0;  // monotonic
    bool probed = false;      // the other side's probe arrived (set under the table's lock)
};

struct NatState {
    explicit NatState(size_t shard_count = 16);

    // The traversal lock (see the top of this file).
    std::mutex lock;
    std::atomic<uint8_t> nat_class{0};  // a NatClass byte
    SwapSlot<SocketAddr> reflex;           // empty: none
    SwapSlot<SocketAddr> fallback_reflex;  // read only when `reflex` is empty
    std::atomic<bool> override_active{false};
    std::atomic<bool> sweep_in_progress{false};
    // The last observed address of the last completed sweep (present once
    // a sweep completed; the inner value none when it saw nothing). Under `lock`.
    std::optional<std::optional<SocketAddr>> classified_at;

    NatClass current_class() const noexcept { return nat_class_of(nat_class.load(std::memory_order_acquire)); }
    // `reflex`, else `fallback_reflex`.
    std::optional<SocketAddr> reflex_addr() const;

    // Stores the class; a change resets every upgrade record (due now, no
    // failures, not direct). Callers that also change the address hold `lock`.
    void set_nat_class(NatClass c, uint64_t now_ns);
    // Under `lock`: with no override, n >= 2 and an address, the class
    // (through set_nat_class) and then the address. True when applied.
    bool apply_reclassification(NatClass measured, std::optional<SocketAddr> last, size_t n, uint64_t now_ns);
    // Installs an operator's address: address, class Open, override flag.
    void set_override(const SocketAddr& external, uint64_t now_ns);
    // Hands control back to classification (address none, class Unknown);
    // false, and nothing changed, when no override was installed.
    bool clear_override(uint64_t now_ns);

    std::shared_ptr<UpgradeSchedule> upgrades;
    std::shared_ptr<TraversalStats> stats;
    std::shared_ptr<TraversalCounters> counters;

    // Probe ids (reflexive probes, punch requests, introductions) and punch
    // nonces (never 0).
    std::atomic<uint64_t> probe_ids{1};
    std::atomic<uint32_t> nonces{1};

    ShardedMap<uint64_t, PendingReflexProbe> pending_reflex_probes;
    ShardedMap<uint64_t, PendingRendezvous> pending_rendezvous;
    ShardedMap<uint64_t, PendingPunchNotice> pending_punch_notices;
    ShardedMap<SocketAddr, PendingPunch, SocketAddrHash> pending_punches;
    // Coordinator: answers by (requester, target). Sides: punches by peer.
    ShardedMap<std::pair<uint64_t, uint64_t>, RendezvousAnswer> rendezvous_answers;
    ShardedMap<uint64_t, PunchRecord> punch_records;
    // The Noise static keys of peers this node dialled (a responder never
    // learns its initiator's): what a later direct dial to the peer needs.
    ShardedMap<uint64_t, std::array<uint8_t, 32>> peer_static_keys;

    // Rendezvous limits: the coordinator's per-requester window, the
    // target's per-coordinator window, the in-flight responder punches.
    WindowCounter requester_windows;
    WindowCounter coordinator_windows;
    std::shared_ptr<std::atomic<uint64_t>> responder_punches;

    uint64_t next_probe_id() noexcept { return probe_ids.fetch_add(1, std::memory_order_relaxed); }

    // Routed handshakes in flight, the responder's pacing and replay memory
    // (connect/routed_handshake.h).
    std::shared_ptr<RoutedHandshakes> routed;
    // The last traversal decisions (connect/traversal_journal.h).
    std::shared_ptr<TraversalJournal> journal;
};

}  // namespace zor::mesh
