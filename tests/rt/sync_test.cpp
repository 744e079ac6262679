#include "rt/sync.h"

#include "rt/join_all.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <atomic>

namespace zor::rt {
namespace sync_test {

using testing::RtTest;
using testing::settle;
using testing::SingleWorkerTest;
using namespace std::chrono_literals;

// True when `t` finishes within a short grace period; false when it is still
// waiting (the wait is then cancelled by the timeout).
template <class T>
Task<bool> completes(Task<T> t) {
  auto r = co_await timeout(20ms, std::move(t));
  co_return r.has_value();
}

TEST_F(RtTest, NotifyOneStoresASinglePermit) {
  run([]() -> Task<void> {
    Notify n;
    n.notify_one();
    n.notify_one();  // permits do not accumulate
    EXPECT_TRUE(co_await completes(n.notified()));
    EXPECT_FALSE(co_await completes(n.notified()));
  }());
}

TEST_F(RtTest, NotifyWaitersWakesCurrentWaitersAndStoresNothing) {
  run([]() -> Task<void> {
    Notify n;
    auto woken = std::make_shared<std::atomic<int>>(0);
    std::vector<JoinHandle<void>> hs;
    for (int i = 0; i < 3; ++i) {
      hs.push_back(spawn([](Notify n, std::shared_ptr<std::atomic<int>> woken) -> Task<void> {
        co_await n.notified();
        woken->fetch_add(1);
      }(n, woken)));
    }
    co_await sleep(5ms);
    n.notify_waiters();
    for (auto& h : hs) EXPECT_TRUE(co_await h.join());
    EXPECT_EQ(woken->load(), 3);
    EXPECT_FALSE(co_await completes(n.notified()));
  }());
}

TEST_F(RtTest, NotifyTicketCatchesANotifyWaitersBeforeTheWait) {
  run([]() -> Task<void> {
    Notify n;
    auto t = n.ticket();
    n.notify_waiters();  // between "check" and "wait"
    EXPECT_TRUE(co_await completes(n.notified(t)));
    EXPECT_FALSE(co_await completes(n.notified(n.ticket())));
  }());
}

TEST_F(SingleWorkerTest, NotifyOneWakesTheLongestWaiterOnly) {
  run([]() -> Task<void> {
    Notify n;
    auto order = std::make_shared<std::vector<int>>();
    auto waiter = [](Notify n, std::shared_ptr<std::vector<int>> order, int id) -> Task<void> {
      co_await n.notified();
      order->push_back(id);
    };
    auto a = spawn(waiter(n, order, 1));
    co_await settle();
    auto b = spawn(waiter(n, order, 2));
    co_await settle();
    n.notify_one();
    co_await settle();
    EXPECT_EQ(*order, std::vector<int>{1});
    n.notify_one();
    co_await settle();
    EXPECT_EQ(*order, (std::vector<int>{1, 2}));
    co_return;
  }());
}

TEST_F(SingleWorkerTest, SemaphoreServesWaitersInArrivalOrder) {
  run([]() -> Task<void> {
    Semaphore sem(0);
    auto order = std::make_shared<std::vector<int>>();
    auto waiter = [](Semaphore* sem, std::shared_ptr<std::vector<int>> order, int id, size_t n) -> Task<void> {
      auto p = co_await sem->acquire(n);
      EXPECT_TRUE(p);
      order->push_back(id);
      p->forget();
    };
    auto big = spawn(waiter(&sem, order, 1, 2));
    co_await settle();
    auto small = spawn(waiter(&sem, order, 2, 1));
    co_await settle();
    sem.add_permits(1);
    co_await settle();
    // The head wants 2: the small request behind it may not jump the queue,
    // and neither may try_acquire.
    EXPECT_TRUE(order->empty());
    EXPECT_FALSE(sem.try_acquire(1));
    sem.add_permits(1);
    co_await settle();
    EXPECT_EQ(*order, std::vector<int>{1});
    sem.add_permits(1);
    co_await settle();
    EXPECT_EQ(*order, (std::vector<int>{1, 2}));
    EXPECT_EQ(sem.available_permits(), 0u);
  }());
}

TEST_F(SingleWorkerTest, CancelledHeadWaiterUnblocksTheOnesBehind) {
  run([]() -> Task<void> {
    Semaphore sem(1);
    auto head = spawn([](Semaphore* sem) -> Task<void> { (void)co_await sem->acquire(5); }(&sem));
    co_await settle();
    auto next = spawn([](Semaphore* sem) -> Task<size_t> {
      auto p = co_await sem->acquire(1);
      co_return p ? p->count() : 0;
    }(&sem));
    co_await settle();
    EXPECT_FALSE(next.is_finished());
    head.abort();
    EXPECT_TRUE((co_await head.join()).error().is_cancelled());
    auto r = co_await next.join();
    EXPECT_TRUE(r && *r == 1);
  }());
}

TEST_F(RtTest, SemaphorePermitsReturnForgetAndClose) {
  run([]() -> Task<void> {
    Semaphore sem(3);
    {
      auto p = co_await sem.acquire(2);
      EXPECT_TRUE(p);
      EXPECT_EQ(sem.available_permits(), 1u);
    }
    EXPECT_EQ(sem.available_permits(), 3u);
    {
      auto p = sem.try_acquire(1);
      EXPECT_TRUE(p);
      p->forget();
    }
    EXPECT_EQ(sem.available_permits(), 2u);
    EXPECT_EQ(sem.forget_permits(5), 2u);
    EXPECT_EQ(sem.try_acquire(1).error().kind, TryAcquireError::Kind::NoPermits);

    auto waiter = spawn([](Semaphore* sem) -> Task<bool> { co_return (co_await sem->acquire(1)).has_value(); }(&sem));
    co_await sleep(2ms);
    sem.close();
    auto w = co_await waiter.join();
    EXPECT_TRUE(w && !*w);
    EXPECT_TRUE(sem.is_closed());
    EXPECT_FALSE(co_await sem.acquire(1));
    EXPECT_TRUE(sem.try_acquire(1).error().is_closed());
  }());
}

TEST_F(RtTest, MutexExcludesAcrossSuspensions) {
  struct Shared {
    int count = 0;
    bool inside = false;
  };
  Mutex<Shared> m;
  std::vector<Task<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back([](Mutex<Shared>* m) -> Task<void> {
      for (int i = 0; i < 50; ++i) {
        auto g = co_await m->lock();
        EXPECT_FALSE(g->inside);
        g->inside = true;
        co_await yield_now();
        ++g->count;
        g->inside = false;
      }
    }(&m));
  }
  run(join_all(std::move(tasks)));
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->count, 400);
  EXPECT_FALSE(m.try_lock());
}

TEST_F(RtTest, CancellationTokenReachesChildrenNotParents) {
  run([]() -> Task<void> {
    CancellationToken root;
    auto child = root.child_token();
    auto grandchild = child.child_token();
    {
      // Dropping an intermediate token keeps the chain to its children.
      auto middle = root.child_token();
      auto leaf = middle.child_token();
      grandchild = leaf;
    }
    auto waiter = spawn([](CancellationToken t) -> Task<void> { co_await t.cancelled(); }(grandchild));

    child.child_token().cancel();
    EXPECT_FALSE(child.is_cancelled());
    EXPECT_FALSE(root.is_cancelled());

    root.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_TRUE(co_await waiter.join());
    EXPECT_TRUE(root.child_token().is_cancelled());
    co_await root.cancelled();
  }());
}

}  // namespace sync_test
}  // namespace zor::rt
