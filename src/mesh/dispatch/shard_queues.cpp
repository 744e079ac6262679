#include "mesh/dispatch/shard_queues.h"

#include <algorithm>
#include <charconv>

#include "base/duration.h"

namespace zor::mesh {

std::string inbound_event_id(uint64_t sequence, size_t index) {
    char buf[48];
    char* end = std::to_chars(buf, buf + 20, sequence).ptr;
    *end++ = ':';
    end = std::to_chars(end, buf + sizeof buf, index).ptr;
    return std::string(buf, end);
}

bool ShardQueue::has_room(size_t n, uint64_t bytes, bool reliable) const {
    std::lock_guard<std::mutex> lk(lock_);
    // An empty queue takes any one packet, so a packet with more events
    // than the capacity is never refused for good.
    if (events_.empty() || (events_.size() <= capacity_ && n <= capacity_ - events_.size())) return true;
    return reliable && bytes <= backlog_bytes_ && bytes_ <= backlog_bytes_ - bytes;
}

void ShardQueue::push_admitted(uint64_t sequence, std::span<const Bytes> events, std::shared_ptr<const void> credit) {
    std::lock_guard<std::mutex> lk(lock_);
    for (size_t i = 0; i < events.size(); ++i) {
        events_.push_back(Waiting{sequence, events[i], static_cast<uint32_t>(i), credit});
        bytes_ += events[i].size();
    }
    size_.store(events_.size(), std::memory_order_release);
}

bool ShardQueue::take(size_t limit, std::vector<bus::StoredEvent>& out) {
    // An empty queue is left without its lock (pollers that wait for events
    // never hold up the receive loop's push).
    if (size_.load(std::memory_order_acquire) == 0) return false;
    // Credit tokens are let go once the lock is released: the last one of a
    // packet queues its acknowledgement.
    std::vector<std::shared_ptr<const void>> taken_credit;
    std::lock_guard<std::mutex> lk(lock_);
    const size_t n = std::min(limit, events_.size());
    // Room for what is taken now, not for the caller's limit.
    out.reserve(out.size() + n);
    for (size_t i = 0; i < n; ++i) {
        Waiting& w = events_.front();
        bytes_ -= std::min<uint64_t>(bytes_, w.raw.size());
        if (w.credit && (taken_credit.empty() || taken_credit.back() != w.credit)) {
            taken_credit.push_back(std::move(w.credit));
        }
        // A polled event's insertion stamp is its packet's stream sequence
        // number, as peers read it (never a local clock reading).
        out.push_back(bus::StoredEvent{inbound_event_id(w.sequence, w.index), shard_, w.sequence,
                                       std::move(w.raw), std::nullopt});
        events_.pop_front();
    }
    size_.store(events_.size(), std::memory_order_release);
    return !events_.empty();
}

size_t ShardQueue::len() const {
    std::lock_guard<std::mutex> lk(lock_);
    return events_.size();
}

std::shared_ptr<ShardQueue> ShardQueues::shard_queue_entry(uint16_t shard) {
    // The common case, a queue that exists, takes only the read lock.
    if (auto q = find(shard)) return q;
    return queues_.entry(shard, [&](auto& e) {
        return e.or_insert_with([&] { return std::make_shared<ShardQueue>(shard, capacity_, backlog_bytes_); });
    });
}

std::shared_ptr<ShardQueue> ShardQueues::find(uint16_t shard) const { return queues_.get(shard).value_or(nullptr); }

bus::PollResponse ShardQueues::poll(uint16_t shard, size_t limit) {
    bus::PollResponse out;
    auto q = find(shard);
    if (!q) return out;
    out.has_more = q->take(limit, out.events);
    if (!out.events.empty()) out.next_id = out.events.back().id;
    return out;
}

}  // namespace zor::mesh
