#pragma once
// MeshTimings: the fixed durations a mesh node runs by. No host sets them;
// they live in one block (a member of MeshNodeConfig) so that tests can
// shrink them instead of sleeping. Every value below is the one a running
// node uses; each comment says what it bounds.

#include <array>

#include "base/duration.h"

namespace zor::mesh {

struct MeshTimings {
    // --- construction ---

    // Tick of each capability, reservation and island fold's expiry sweeper.
    Duration fold_sweep_period = Duration::from_millis(500);
    // Time limit handed to the router when it is bound; the router defines
    // what it limits.
    Duration router_bind_time_limit = Duration::from_secs(30);
    // The six durations construction hands to the start-up loops and the
    // connect paths, in the order it sets them (3 s, 5 s, 500 ms, 5 s,
    // 1800 s, 10 s). Their readers give each its role and name.
    std::array<Duration, 6> start_up_durations = {
        Duration::from_secs(3), Duration::from_secs(5),    Duration::from_millis(500),
        Duration::from_secs(5), Duration::from_secs(1800), Duration::from_secs(10),
    };

    // --- connect and accept ---

    // After failed handshake attempt n, connect and accept pause
    // n x this (at most 5 s) before the next attempt.
    Duration handshake_retry_step = Duration::from_millis(100);
    // Within one attempt an unanswered message 1 goes out again after this,
    // then after gaps doubling from it, each jittered by +-25 %
    // (net/session/timers.h); the largest duration switches repeats off.
    Duration handshake_repeat_first = Duration::from_millis(250);

    // --- background loops of a started node ---

    // Longest pause of the pending-send flush loop between two looks at the
    // pending sends (it also wakes at once when notified).
    Duration pending_send_flush_period = Duration::from_millis(1);
    // Period of the stream sweep that sends pooled packets that are due.
    Duration stream_sweep_period = Duration::from_millis(25);
    // Sleep of the router's forwarding loop when its queue is empty.
    Duration router_idle_sleep = Duration::from_millis(1);
    // Age at which the capability GC loop (and the maintenance sweep) drops
    // an accepted-announcement record.
    Duration announcement_seen_lifetime = Duration::from_secs(600);
    // Retry pause of the change-triggered re-announcement loop while the
    // node's weak self-reference is not yet set.
    Duration self_ref_retry = Duration::from_millis(200);
    // Period of the sequence-counter prune loop.
    Duration sequence_prune_period = Duration::from_secs(300);
    // A sequence counter last used longer ago than this (wall clock) is
    // pruned; one used exactly this long ago stays.
    Duration sequence_counter_max_idle = Duration::from_secs(3600);
    // Lifetime of change-triggered re-announcements while the periodic
    // re-announcement loop is switched off.
    Duration reannounce_lifetime_while_periodic_off = Duration::from_secs(300);

    // --- shutdown ---

    // Wait for the sensing plan scheduler's task and the pooled packet
    // sender's worker to end before each is aborted.
    Duration worker_stop_bound = Duration::from_secs(1);
    // Wait for each background task to end before it is aborted.
    Duration task_join_bound = Duration::from_secs(2);
    // Further wait for an aborted background task before its handle is
    // dropped.
    Duration task_abort_join_bound = Duration::from_secs(2);
    // How long a stream send that already sent part of its batch waits for
    // credit before it fails with the credit-stalled text.
    Duration stream_credit_stall = Duration::from_secs(30);
};

}  // namespace zor::mesh
