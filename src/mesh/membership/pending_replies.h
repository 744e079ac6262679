// PendingReplyTable: requests waiting for one peer's answer, by nonce.
//
// Shape: nonce (u64, random per request) -> {peer node id the answer must
// come from, the sending end of the request's one-shot reply slot}, in a
// sharded map. An entry is taken out by exactly one side, under its shard's
// lock: by the inbound dispatch, which then fills the slot, or by the
// request when it ends (its PendingReplyGuard); the other side then finds
// nothing. Dropping a taken sender unfilled wakes the waiting receiver with
// "closed".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/sharded_map.h"
#include "rt/oneshot.h"

namespace zor::mesh {

template <class T>
class PendingReplyTable {
public:
    struct Entry {
        uint64_t peer = 0;
        rt::oneshot::Sender<T> reply;
    };

    explicit PendingReplyTable(size_t shards = 64) : map_(shards) {}

    // Registers `nonce`; an entry already holding it is replaced, which
    // closes its slot.
    void insert(uint64_t nonce, uint64_t peer, rt::oneshot::Sender<T> reply) {
        map_.insert(nonce, Entry{peer, std::move(reply)});
    }
    // Removes the nonce's entry whoever it waits for.
    std::optional<Entry> take(uint64_t nonce) { return map_.remove(nonce); }
    // Removes the nonce's entry only when it waits for an answer from `peer`:
    // an answer carrying the right nonce from another node leaves it alone.
    std::optional<Entry> take_from(uint64_t nonce, uint64_t peer) {
        return map_.remove_if(nonce, [peer](const Entry& e) { return e.peer == peer; });
    }
    bool contains(uint64_t nonce) const { return map_.contains(nonce); }
    size_t len() const { return map_.len(); }
    // The nonces registered now, one shard at a time.
    std::vector<uint64_t> nonces() const {
        std::vector<uint64_t> out;
        map_.for_each([&](uint64_t n, const Entry&) { out.push_back(n); });
        return out;
    }

private:
    ShardedMap<uint64_t, Entry> map_;
};

// Removes `nonce` from `table`; the removed entry, or nothing.
template <class T>
std::optional<typename PendingReplyTable<T>::Entry> take_pending_reply(PendingReplyTable<T>& table, uint64_t nonce) {
    return table.take(nonce);
}

// Removes its nonce from its table when it goes, on every exit of the
// request that holds it (answer, failure, or the caller dropping the
// request mid-wait), so the table keeps no dead entries.
template <class T>
class PendingReplyGuard {
public:
    PendingReplyGuard(std::shared_ptr<PendingReplyTable<T>> table, uint64_t nonce)
        : table_(std::move(table)), nonce_(nonce) {}
    PendingReplyGuard(PendingReplyGuard&& o) noexcept : table_(std::move(o.table_)), nonce_(o.nonce_) {}
    PendingReplyGuard& operator=(PendingReplyGuard&&) = delete;
    PendingReplyGuard(const PendingReplyGuard&) = delete;
    ~PendingReplyGuard() {
        if (table_) (void)table_->take(nonce_);
    }
    uint64_t nonce() const { return nonce_; }

private:
    std::shared_ptr<PendingReplyTable<T>> table_;
    uint64_t nonce_ = 0;
};

}  // namespace zor::mesh
