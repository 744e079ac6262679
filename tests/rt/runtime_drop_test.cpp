// Dropping a runtime while its tasks are parked on rt primitives that their
// own frames own. Each such task is a cycle (frame -> primitive -> parked
// waiter -> frame) that only the runtime can break: after the drop every
// frame must be gone and the runtime with it (LeakSanitizer, in the asan
// preset, also sees anything left behind).
#include "rt/broadcast.h"
#include "rt/mpsc.h"
#include "rt/oneshot.h"
#include "rt/runtime.h"
#include "rt/sync.h"
#include "rt/time.h"
#include "rt/watch.h"
#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace zor::rt {
namespace runtime_drop_test {

using testing::DropFlag;
using testing::make_flag;
using testing::wait_until;

using Parker = Task<void> (*)(DropFlag, std::shared_ptr<std::atomic<bool>>);

Task<void> on_full_send(DropFlag, std::shared_ptr<std::atomic<bool>> parking) {
  auto [tx, rx] = mpsc::bounded<int>(1);
  (void)tx.try_send(0);
  parking->store(true);
  (void)co_await tx.send(1);
}
Task<void> on_empty_recv(DropFlag, std::shared_ptr<std::atomic<bool>> parking) {
  auto [tx, rx] = mpsc::bounded<int>(1);
  parking->store(true);
  (void)co_await rx.recv();
}
Task<void> on_oneshot(DropFlag, std::shared_ptr<std::atomic<bool>> parking) {
  auto [tx, rx] = oneshot::channel<int>();
  parking->store(true);
  (void)co_await rx.recv();
}
Task<void> on_notify(DropFlag, std::shared_ptr<std::atomic<bool>> parking) {
  Notify n;
  parking->store(true);
  co_await n.notified();
}
Task<void> on_semaphore(DropFlag, std::shared_ptr<std::atomic<bool>> parking) {
  Semaphore s(0);
  parking->store(true);
  (void)co_await s.acquire();
}
Task<void> on_mutex(DropFlag, std::shared_ptr<std::atomic<bool>> parking) {
  Mutex<int> m;
  auto held = co_await m.lock();
  parking->store(true);
  (void)co_await m.lock();
}
Task<void> on_token(DropFlag, std::shared_ptr<std::atomic<bool>> parking) {
  CancellationToken t;
  parking->store(true);
  co_await t.cancelled();
}
Task<void> on_watch(DropFlag, std::shared_ptr<std::atomic<bool>> parking) {
  auto [tx, rx] = watch::channel<int>(0);
  parking->store(true);
  (void)co_await rx.changed();
}
Task<void> on_broadcast(DropFlag, std::shared_ptr<std::atomic<bool>> parking) {
  auto [tx, rx] = broadcast::channel<int>(4);
  parking->store(true);
  (void)co_await rx.recv();
}
Task<void> forever(Notify n) { co_await n.notified(); }
Task<void> on_join(DropFlag, std::shared_ptr<std::atomic<bool>> parking) {
  Notify n;
  auto h = spawn(forever(n));
  parking->store(true);
  (void)co_await h.join();
}
Task<void> on_timeout(DropFlag, std::shared_ptr<std::atomic<bool>> parking) {
  auto [tx, rx] = mpsc::bounded<int>(1);
  parking->store(true);
  (void)co_await timeout(std::chrono::hours(1), rx.recv());
}

struct Case {
  const char* name;
  Parker park;
};

const Case kCases[] = {
    {"full bounded send", on_full_send}, {"empty receive", on_empty_recv}, {"oneshot", on_oneshot},
    {"notify", on_notify},               {"semaphore", on_semaphore},      {"mutex", on_mutex},
    {"cancellation token", on_token},    {"watch", on_watch},              {"broadcast", on_broadcast},
    {"join", on_join},                   {"timeout", on_timeout},
};

Task<std::weak_ptr<void>> runtime_ref() { co_return std::weak_ptr<void>(runtime_keepalive()); }

TEST(RtShutdown, DroppingTheRuntimeUnwindsTasksParkedOnPrimitivesTheyOwn) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto rt = Runtime::create(RuntimeOptions{.worker_threads = 2});
    std::weak_ptr<void> alive = rt->block_on(runtime_ref());
    auto dropped = make_flag();
    auto parking = make_flag();
    rt->spawn(c.park(DropFlag(dropped), parking));
    ASSERT_TRUE(wait_until([&] { return parking->load(); }));
    rt.reset();
    EXPECT_TRUE(dropped->load());
    EXPECT_TRUE(alive.expired());
  }
}

// Many tasks of every kind parked at once, spread over the registry.
TEST(RtShutdown, ManyParkedTasksGoWithTheRuntime) {
  auto rt = Runtime::create(RuntimeOptions{.worker_threads = 2});
  std::weak_ptr<void> alive = rt->block_on(runtime_ref());
  std::vector<std::shared_ptr<std::atomic<bool>>> dropped, parking;
  for (int round = 0; round < 20; ++round) {
    for (const auto& c : kCases) {
      dropped.push_back(make_flag());
      parking.push_back(make_flag());
      rt->spawn(c.park(DropFlag(dropped.back()), parking.back()));
    }
  }
  ASSERT_TRUE(wait_until([&] {
    for (auto& p : parking) {
      if (!p->load()) return false;
    }
    return true;
  }));
  rt.reset();
  for (auto& d : dropped) EXPECT_TRUE(d->load());
  EXPECT_TRUE(alive.expired());
}

}  // namespace runtime_drop_test
}  // namespace zor::rt
