#include "mesh/cancel_table.h"

#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace zor::mesh {

namespace detail {

struct CancelEntry {
    rt::CancellationToken waiter;
    bool cancelled = false;
    // Start of the tombstone's life: the first cancel, moved forward by every
    // later acquisition. Absent while never cancelled.
    std::optional<CancelTable::Clock::time_point> remembered_at;
    std::size_t holders = 0;
};

struct CancelTableState {
    mutable std::mutex mu;
    std::unordered_map<std::uint64_t, CancelEntry> entries;  // guarded by mu
    std::optional<CancelTable::Clock::time_point> last_sweep;  // guarded by mu

    void sweep_locked(CancelTable::Clock::time_point now) {
        if (last_sweep) {
            if (now < *last_sweep || now - *last_sweep < CancelTable::kSweepSpacing) return;
        }
        last_sweep = now;
        std::erase_if(entries, [now](const auto& kv) {
            const CancelEntry& e = kv.second;
            return e.holders == 0 && e.remembered_at && now >= *e.remembered_at &&
                   now - *e.remembered_at >= CancelTable::kTombstoneLife;
        });
    }
};

}  // namespace detail

CancelWaiter::CancelWaiter(CancelWaiter&& o) noexcept
    : table_(std::move(o.table_)), id_(std::exchange(o.id_, 0)), token_(o.token_) {
    o.table_.reset();
}

CancelWaiter& CancelWaiter::operator=(CancelWaiter&& o) noexcept {
    if (this != &o) {
        release();
        table_ = std::move(o.table_);
        o.table_.reset();
        id_ = std::exchange(o.id_, 0);
        token_ = o.token_;
    }
    return *this;
}

CancelWaiter::~CancelWaiter() { release(); }

void CancelWaiter::release() {
    auto st = table_.lock();
    table_.reset();
    if (!st) return;
    std::lock_guard<std::mutex> lk(st->mu);
    auto it = st->entries.find(id_);
    if (it == st->entries.end()) return;
    detail::CancelEntry& e = it->second;
    if (--e.holders > 0) return;
    if (!e.cancelled) {
        st->entries.erase(it);
        return;
    }
    // The last holder let go of a cancelled token: its tombstone counts from
    // now, so a call that takes the token up again soon still sees the cancel.
    const auto now = CancelTable::Clock::now();
    if (!e.remembered_at || *e.remembered_at < now) e.remembered_at = now;
}

CancelTable::CancelTable() : st_(std::make_shared<detail::CancelTableState>()) {}

CancelTable::~CancelTable() = default;

void CancelTable::cancel(std::uint64_t token, Clock::time_point now) {
    if (token == 0) return;
    rt::CancellationToken waiter;
    {
        std::lock_guard<std::mutex> lk(st_->mu);
        st_->sweep_locked(now);
        detail::CancelEntry& e = st_->entries[token];
        if (e.cancelled) return;  // latched already: its holders were woken then
        e.cancelled = true;
        e.remembered_at = now;
        waiter = e.waiter;
    }
    // Woken after the lock is released, so a woken call can take it at once.
    waiter.cancel();
}

CancelWaiter CancelTable::acquire(std::uint64_t token, Clock::time_point now) {
    if (token == 0) return CancelWaiter({}, 0, rt::CancellationToken{});
    rt::CancellationToken waiter;
    bool fired = false;
    {
        std::lock_guard<std::mutex> lk(st_->mu);
        st_->sweep_locked(now);
        detail::CancelEntry& e = st_->entries[token];
        ++e.holders;
        if (e.cancelled && (!e.remembered_at || *e.remembered_at < now)) e.remembered_at = now;
        waiter = e.waiter;
        fired = e.cancelled;
    }
    // A cancel may have latched the flag and not yet reached its wake-up
    // (it wakes after unlocking): fire the latch here too, so the call sees
    // the cancel before acquire returns. Cancelling twice is harmless.
    if (fired) waiter.cancel();
    return CancelWaiter(st_, token, std::move(waiter));
}

void CancelTable::sweep(Clock::time_point now) {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->sweep_locked(now);
}

std::size_t CancelTable::size() const {
    std::lock_guard<std::mutex> lk(st_->mu);
    return st_->entries.size();
}

bool CancelTable::is_cancelled(std::uint64_t token) const {
    std::lock_guard<std::mutex> lk(st_->mu);
    auto it = st_->entries.find(token);
    return it != st_->entries.end() && it->second.cancelled;
}

}  // namespace zor::mesh
