// UpgradeSchedule: per peer, when the direct-path upgrade may next try it.
//
// Shape: a sharded map peer node id -> UpgradeRecord. Instants are
// monotonic nanoseconds handed in by the caller (tests inject them). A new
// record is {now, 0 failures, not direct, not in flight}; records are never
// removed. `direct` means upgrading towards the peer is over (it is reached
// directly, or its upgrades are given up) until the local NAT class
// changes, which resets every record but leaves `in_flight` alone.
//
// WindowCounter: the fixed-window request counter the coordinator keeps per
// requester and the target per coordinator.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/sharded_map.h"

namespace zor::mesh {

struct UpgradeRecord {
    uint64_t next_attempt_ns = 0;
    uint32_t failures = 0;  // consecutive; saturating
    bool direct = false;
    bool in_flight = false;
    friend bool operator==(const UpgradeRecord&, const UpgradeRecord&) = default;
};

class UpgradeSchedule {
public:
    explicit UpgradeSchedule(size_t shard_count) : records_(shard_count) {}

    // Whether a scan would take the peer now: no record, or a record with
    // neither flag set whose next attempt has come.
    bool due(uint64_t peer, uint64_t now_ns) const;
    // Under the record's lock: due (creating the record), then in flight.
    // True when this caller owns the attempt.
    bool try_claim(uint64_t peer, uint64_t now_ns);
    // No record is created for a peer without one.
    void clear_in_flight(uint64_t peer);
    void mark_direct(uint64_t peer, uint64_t now_ns);
    // Moves the next attempt to `at_ns` (creating the record).
    void defer_until(uint64_t peer, uint64_t at_ns, uint64_t now_ns);
    // One more failure; the next attempt after the back-off. Returns the
    // failure count after the increment.
    uint32_t record_failure(uint64_t peer, uint64_t now_ns, uint64_t local_id);
    // After a change of the local NAT class: every record due at once with
    // no failures and not direct; in_flight untouched.
    void reset_all(uint64_t now_ns);
    std::optional<UpgradeRecord> get(uint64_t peer) const { return records_.get(peer); }

private:
    ShardedMap<uint64_t, UpgradeRecord> records_;
};

// The attempt's claim: clears in_flight when it goes, however the attempt ends.
class UpgradeClaim {
public:
    UpgradeClaim(std::shared_ptr<UpgradeSchedule> schedule, uint64_t peer)
        : schedule_(std::move(schedule)), peer_(peer) {}
    UpgradeClaim(UpgradeClaim&& o) noexcept : schedule_(std::move(o.schedule_)), peer_(o.peer_) {}
    UpgradeClaim(const UpgradeClaim&) = delete;
    UpgradeClaim& operator=(const UpgradeClaim&) = delete;
    UpgradeClaim& operator=(UpgradeClaim&&) = delete;
    ~UpgradeClaim() {
        if (schedule_) schedule_->clear_in_flight(peer_);
    }

private:
    std::shared_ptr<UpgradeSchedule> schedule_;
    uint64_t peer_;
};

class WindowCounter {
public:
    explicit WindowCounter(size_t shard_count) : entries_(shard_count) {}
    // A limit of 0 allows everything. Inside the key's window: allowed (and
    // counted) while below `max`. Once `window_ns` has passed since the
    // window began: a new window starts now with this call counted.
    bool allows(uint64_t key, uint64_t window_ns, uint32_t max, uint64_t now_ns);

private:
    struct Window {
        uint32_t count = 0;
        uint64_t start_ns = 0;
    };
    ShardedMap<uint64_t, Window> entries_;
};

// A slot of the node's in-flight responder punches; gives it back when it goes.
class PunchSlot {
public:
    PunchSlot() = default;
    explicit PunchSlot(std::shared_ptr<std::atomic<uint64_t>> counter) : counter_(std::move(counter)) {}
    PunchSlot(PunchSlot&&) noexcept = default;
    PunchSlot& operator=(PunchSlot&& o) noexcept {
        if (this != &o) {
            release();
            counter_ = std::move(o.counter_);
        }
        return *this;
    }
    PunchSlot(const PunchSlot&) = delete;
    PunchSlot& operator=(const PunchSlot&) = delete;
    ~PunchSlot() { release(); }
    void release() {
        if (counter_) counter_->fetch_sub(1, std::memory_order_acq_rel);
        counter_.reset();
    }
    bool holds() const { return counter_ != nullptr; }

private:
    std::shared_ptr<std::atomic<uint64_t>> counter_;
};

// Takes one slot while fewer than `max` are taken (compare-and-swap, never
// above max); an empty slot (held = false) when max is 0; nothing when full.
std::optional<PunchSlot> take_punch_slot(const std::shared_ptr<std::atomic<uint64_t>>& counter, uint64_t max);

// A punch nonce: the counter's value before an add of 1, never 0 (a 0 is
// skipped by a second add).
uint32_t next_punch_nonce(std::atomic<uint32_t>& counter) noexcept;

}  // namespace zor::mesh
