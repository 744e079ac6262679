// The node's inbound shard queues: the events of data packets that no
// handler took, waiting for poll_shard. A stream's events go to shard
// stream_id % num_shards (0 when the node has no shards).
//
// Each queue is bounded (`capacity` events; an empty queue takes any one
// packet). Admission is per packet and all or nothing. An unreliable packet
// whose events do not all fit is not queued at all (the dispatcher drops
// it, counted). A reliable packet that fits is the queue's to hold: the
// dispatcher credits it at once. A reliable packet is also queued past the
// capacity: its sender gets that packet's credit back only when the last
// of its events is taken (the token pushed with them), so a paused poller
// holds each reliable sender within the capacity plus its window; what
// reliable senders may leave waiting past the capacity is bounded by
// kReliableBacklogBytes per queue, beyond which a reliable
// packet is refused before its sequence is recorded (its sender resends
// it). Events of a packet already admitted (a held packet released in
// order) are queued whatever the room: what a reliable stream acknowledged
// is never dropped.
//
// A queue is a short mutex section around a deque; pushes come from the
// receive loops, pops from any number of pollers, each event taken by
// exactly one poller. Credit tokens are let go after the lock is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/sharded_map.h"
#include "bus/adapter.h"
#include "bus/poll.h"

namespace zor::mesh {

// "{sequence}:{index}": an event's id in its shard.
std::string inbound_event_id(uint64_t sequence, size_t index);

// The bytes of reliable traffic a shard queue or a stream inbox holds at
// most before it refuses more (far beyond any sender's window: only a
// sender that ignores its credit meets it).
inline constexpr uint64_t kReliableBacklogBytes = 64ull << 20;

class ShardQueue {
public:
    ShardQueue(uint16_t shard, uint64_t capacity, uint64_t reliable_backlog_bytes = kReliableBacklogBytes)
        : shard_(shard), capacity_(capacity), backlog_bytes_(reliable_backlog_bytes) {}

    // Whether a packet of `n` events and `bytes` bytes is taken now
    // (pollers only make more room): an unreliable one within the
    // capacity, a reliable one within the capacity or the backlog budget.
    bool has_room(size_t n, uint64_t bytes, bool reliable) const;
    // Appends the events of the packet with stream sequence `sequence`,
    // ids "{sequence}:{i}", whatever the room. `credit` (may be null) is
    // held by each event and let go when it is taken.
    void push_admitted(uint64_t sequence, std::span<const Bytes> events, std::shared_ptr<const void> credit = nullptr);
    // Takes up to `limit` events from the front, in order, into `out`;
    // whether events are still waiting afterwards.
    bool take(size_t limit, std::vector<bus::StoredEvent>& out);
    size_t len() const;
    uint64_t capacity() const { return capacity_; }

private:
    // A waiting event: its position and bytes. The id text is made
    // when the event is taken, once.
    struct Waiting {
        uint64_t sequence = 0;  // the packet's stream sequence: id prefix and insertion stamp
        Bytes raw;
        uint32_t index = 0;
        std::shared_ptr<const void> credit;
    };

    const uint16_t shard_;
    const uint64_t capacity_;
    const uint64_t backlog_bytes_;
    mutable std::mutex lock_;
    std::deque<Waiting> events_;  // guarded by lock_
    uint64_t bytes_ = 0;           // payload bytes waiting; guarded by lock_
    // events_.size(), written under lock_: a poller that finds the queue
    // empty leaves without taking the lock, so pollers waiting for events
    // never contend with the receive loop that pushes them.
    std::atomic<size_t> size_{0};
};

class ShardQueues {
public:
    // `map_shards`: lock shards of the index table; `capacity`: events per
    // queue; `reliable_backlog_bytes`: the reliable bytes a queue holds at most.
    ShardQueues(size_t map_shards, uint64_t capacity, uint64_t reliable_backlog_bytes = kReliableBacklogBytes)
        : queues_(map_shards), capacity_(capacity), backlog_bytes_(reliable_backlog_bytes) {}

    // The queue of `shard`, created on first use (under the index shard's
    // write lock, so two receive loops create it once). The queue is shared:
    // no index lock is held while events are pushed or polled.
    std::shared_ptr<ShardQueue> shard_queue_entry(uint16_t shard);
    // The queue of `shard` if it was ever created.
    std::shared_ptr<ShardQueue> find(uint16_t shard) const;

    // The waiting events of `shard`, at most `limit`, oldest first; next_id
    // is the id of the last one taken; has_more whether events still wait.
    // An unknown shard gives an empty response.
    bus::PollResponse poll(uint16_t shard, size_t limit);

    uint64_t capacity() const { return capacity_; }

private:
    ShardedMap<uint16_t, std::shared_ptr<ShardQueue>> queues_;
    const uint64_t capacity_;
    const uint64_t backlog_bytes_;
};

}  // namespace zor::mesh
