#include "mesh/cancel_table.h"

#include "rt/runtime.h"
#include "rt/select.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace zor::mesh {
namespace cancel_table_test {

using namespace std::chrono_literals;
using Clock = CancelTable::Clock;

// A call: races its work (a notifier nobody signals, so the work never ends
// on its own) against its token's cancel, the way a served call selects.
rt::Task<void> call(CancelWaiter w, rt::Notify work, std::shared_ptr<std::atomic<int>> ended) {
    auto r = co_await rt::select(rt::on_notified(work), rt::on_cancelled(w.token()));
    if (r.index() == 1) ended->fetch_add(1);
}

TEST(CancelTable, CancelEndsEveryCallSharingTheToken) {
    auto rt = rt::Runtime::create({.worker_threads = 2});
    CancelTable table;
    rt::Notify work;
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto a = rt->handle().spawn(call(table.acquire(7), work, ended));
    auto b = rt->handle().spawn(call(table.acquire(7), work, ended));
    table.cancel(7);
    // A wake-one cancel would leave one of the two calls running for good.
    EXPECT_TRUE(testing::wait_until([&] { return ended->load() == 2; }));
}

TEST(CancelTable, CancelBeforeTheCallIsSeenAtOnce) {
    auto rt = rt::Runtime::create({.worker_threads = 1});
    CancelTable table;
    const auto t0 = Clock::now();
    table.cancel(9, t0);
    CancelWaiter w = table.acquire(9, t0 + 5s);
    EXPECT_TRUE(w.is_cancelled());
    rt->block_on(w.cancelled());  // returns: the latch has fired
    // A second call on the same token sees it too.
    EXPECT_TRUE(table.acquire(9, t0 + 6s).is_cancelled());
    // Cancelling again keeps one entry and changes nothing for the holders.
    table.cancel(9, t0 + 7s);
    EXPECT_EQ(table.size(), 1u);
}

TEST(CancelTable, TokenZeroIsNoToken) {
    CancelTable table;
    table.cancel(0);
    CancelWaiter w = table.acquire(0);
    EXPECT_FALSE(w.is_cancelled());
    EXPECT_EQ(table.size(), 0u);
    EXPECT_FALSE(table.is_cancelled(0));
}

TEST(CancelTable, TombstoneLivesOneHundredTwentySeconds) {
    CancelTable table;
    const auto t0 = Clock::now();
    table.cancel(1, t0);  // sweeps (the first use), so the next sweep is due at t0 + 1 s
    table.cancel(2, t0);
    // Acquired within the 120 s (this sweeps too): the call sees the cancel,
    // and token 2's tombstone counts again from this acquisition.
    { EXPECT_TRUE(table.acquire(2, t0 + 119500ms).is_cancelled()); }
    EXPECT_TRUE(table.is_cancelled(1));
    table.sweep(t0 + 120200ms);  // under a second after the last sweep: skipped
    EXPECT_TRUE(table.is_cancelled(1));
    table.sweep(t0 + 120500ms);
    EXPECT_FALSE(table.is_cancelled(1));  // 120 s after its cancel: gone
    EXPECT_TRUE(table.is_cancelled(2));
    EXPECT_FALSE(table.acquire(1, t0 + 121s).is_cancelled());  // a fresh token now
    table.sweep(t0 + 239s);
    EXPECT_TRUE(table.is_cancelled(2));
    table.sweep(t0 + 240s);  // 120.5 s after its last acquisition
    EXPECT_FALSE(table.is_cancelled(2));
    EXPECT_EQ(table.size(), 0u);  // token 1's uncancelled entry left with its holder
}

TEST(CancelTable, HeldTokenIsNeverSwept) {
    CancelTable table;
    const auto t0 = Clock::now();
    CancelWaiter held = table.acquire(3, t0);
    table.cancel(3, t0);
    table.sweep(t0 + 1000s);
    EXPECT_TRUE(table.is_cancelled(3));
    EXPECT_TRUE(held.is_cancelled());
    // Released, its tombstone counts from the release (real time, just after
    // t0), so a sweep 120 s and more after that removes it.
    held = CancelWaiter{};
    table.sweep(t0 + 1001s);
    EXPECT_FALSE(table.is_cancelled(3));
    EXPECT_EQ(table.size(), 0u);
}

// Calls on runtime threads acquire, check and wait while another thread
// cancels the same tokens: every call must end (no cancel is lost between a
// check and a wait), both calls of each token included.
TEST(CancelTable, ConcurrentCancelAndWaitLoseNoWakeUp) {
    auto rt = rt::Runtime::create({.worker_threads = 3});
    auto table = std::make_shared<CancelTable>();
    auto ended = std::make_shared<std::atomic<int>>(0);
    constexpr int kTokens = 2000;
    auto one_call = [](std::shared_ptr<CancelTable> table, std::uint64_t token,
                       std::shared_ptr<std::atomic<int>> ended) -> rt::Task<void> {
        CancelWaiter w = table->acquire(token);
        if (!w.is_cancelled()) co_await w.cancelled();
        ended->fetch_add(1);
    };
    std::thread canceller([&] {
        for (std::uint64_t t = 1; t <= kTokens; ++t) table->cancel(t);
    });
    for (std::uint64_t t = 1; t <= kTokens; ++t) {
        rt->handle().spawn(one_call(table, t, ended));
        rt->handle().spawn(one_call(table, t, ended));
    }
    canceller.join();
    EXPECT_TRUE(testing::wait_until([&] { return ended->load() == 2 * kTokens; }));
    EXPECT_EQ(table->size(), static_cast<std::size_t>(kTokens));  // tombstones, no holders left
}

}  // namespace cancel_table_test
}  // namespace zor::mesh
