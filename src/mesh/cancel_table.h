#pragma once
// The node's cancellation token table: where a call in flight and a canceller
// on another thread meet through a 64-bit token.
//
// Shape: one mutex around a hash map token -> entry, plus the instant of the
// last sweep. An entry holds a latched `cancelled` flag, the instant the
// table last had reason to remember the token (`remembered_at`), the number
// of calls holding it and the token's `rt::CancellationToken`, which is the
// waiter every holder selects against.
//
// Semantics, for every caller:
// - cancel(t) latches: t stays cancelled for good, every call holding t is
//   woken (wake-all), and a call that acquires t while its entry lives sees
//   the cancel at once. A cancel landing between a call's check and its wait
//   is never lost: the waiter is a latch, so waiting on it after the cancel
//   returns at once.
// - An entry lives while a call holds its token. A cancelled entry that no
//   call holds is a tombstone: it is remembered for 120 s after the latest of
//   its first cancel, its last acquisition and its last release, so a cancel
//   that comes before the call asks for its waiter is still seen. Entries never cancelled are
//   dropped when their last holder lets go.
// - Token 0 means "no token": cancel(0) does nothing and acquire(0) hands out
//   a waiter that never fires. It never enters the table.
//
// Both operations sweep first, under the lock, at most once per whole second.
// Waiters are woken only after the lock is released. The table's size is
// bounded by the tokens held by live calls plus the tokens cancelled in the
// last 120 s; nothing is reserved ahead.

#include "rt/sync.h"
#include "rt/task.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace zor::mesh {

namespace detail {
struct CancelTableState;
}

// One call's hold on a token. Select against it with
// rt::on_cancelled(waiter.token()), or await cancelled(). Dropping it lets
// go of the token (the entry turns into a tombstone when it was cancelled).
// Move-only; may outlive the table (then releasing does nothing).
class CancelWaiter {
public:
    CancelWaiter() = default;
    CancelWaiter(CancelWaiter&& o) noexcept;
    CancelWaiter& operator=(CancelWaiter&& o) noexcept;
    CancelWaiter(const CancelWaiter&) = delete;
    CancelWaiter& operator=(const CancelWaiter&) = delete;
    ~CancelWaiter();

    std::uint64_t id() const { return id_; }
    // Latched: true from the token's cancel on.
    bool is_cancelled() const { return token_.is_cancelled(); }
    // Completes once the token is cancelled, at once if it already is.
    rt::Task<void> cancelled() const { return token_.cancelled(); }
    const rt::CancellationToken& token() const { return token_; }

private:
    friend class CancelTable;
    CancelWaiter(std::weak_ptr<detail::CancelTableState> table, std::uint64_t id, rt::CancellationToken token)
        : table_(std::move(table)), id_(id), token_(std::move(token)) {}
    void release();

    std::weak_ptr<detail::CancelTableState> table_;  // empty for token 0 and moved-from waiters
    std::uint64_t id_ = 0;
    rt::CancellationToken token_;
};

class CancelTable {
public:
    using Clock = std::chrono::steady_clock;

    // How long a cancelled token nobody holds is remembered.
    static constexpr std::chrono::seconds kTombstoneLife{120};
    // The sweep runs at most once per this span.
    static constexpr std::chrono::seconds kSweepSpacing{1};

    CancelTable();
    ~CancelTable();
    CancelTable(const CancelTable&) = delete;
    CancelTable& operator=(const CancelTable&) = delete;

    // Cancels `token` for good and wakes every call holding it. A repeated
    // cancel keeps the first cancel instant. Callable from any thread.
    void cancel(std::uint64_t token, Clock::time_point now);
    void cancel(std::uint64_t token) { cancel(token, Clock::now()); }

    // The waiter of a call that holds `token`; already fired when the token
    // was cancelled within the last 120 s (or while another call holds it).
    CancelWaiter acquire(std::uint64_t token, Clock::time_point now);
    CancelWaiter acquire(std::uint64_t token) { return acquire(token, Clock::now()); }

    // Removes tombstones at least 120 s old, unless a sweep ran less than a
    // whole second before `now` (or after it: a clock that went back).
    // cancel and acquire call it first; exposed for the node's idle paths
    // and for tests.
    void sweep(Clock::time_point now);

    // Entries in the table (held tokens and tombstones).
    std::size_t size() const;
    // Whether `token` has an entry marked cancelled.
    bool is_cancelled(std::uint64_t token) const;

private:
    std::shared_ptr<detail::CancelTableState> st_;
};

}  // namespace zor::mesh
