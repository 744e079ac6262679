// rt::timeout around operations that are ready, that suspend, that race their
// deadline, and whose caller is cancelled. Deadlines that must pass at a
// chosen moment go through the deadline hook (no timing assumption): the
// hook also shows that an operation suspended, since a deadline is armed
// only then.
#include "rt/time.h"

#include "rt/mpsc.h"
#include "rt/oneshot.h"
#include "rt/runtime.h"
#include "rt/scope.h"
#include "rt/sync.h"
#include "rt_test_util.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace zor::rt {
namespace timeout_test {

using testing::DropFlag;
using testing::make_flag;
using testing::RtTest;
using testing::SingleWorkerTest;
using Flag = std::shared_ptr<std::atomic<bool>>;
using namespace std::chrono_literals;

// Collects the deadlines rt::timeout arms while it lives; they pass only
// when fired.
class HeldDeadlines {
 public:
  HeldDeadlines() {
    detail::set_deadline_hook([this](detail::DeadlineHandle h) {
      std::lock_guard<std::mutex> lk(mu_);
      held_.push_back(std::move(h));
    });
  }
  ~HeldDeadlines() { detail::set_deadline_hook({}); }
  HeldDeadlines(const HeldDeadlines&) = delete;
  HeldDeadlines& operator=(const HeldDeadlines&) = delete;

  size_t count() {
    std::lock_guard<std::mutex> lk(mu_);
    return held_.size();
  }
  // Waits until `n` deadlines were armed, i.e. that many timed operations
  // have suspended.
  bool wait_for(size_t n) {
    return testing::wait_until([&] { return count() >= n; });
  }
  detail::DeadlineHandle at(size_t i) {
    std::lock_guard<std::mutex> lk(mu_);
    return held_.at(i);
  }

 private:
  std::mutex mu_;
  std::vector<detail::DeadlineHandle> held_;
};

// ---- ready operations: the result passes through, nothing is armed ----

struct ReadyCase {
  const char* name;
  Task<bool> (*run)();
};

const ReadyCase kReadyCases[] = {
    {"task value",
     []() -> Task<bool> {
       auto r = co_await timeout(0ns, []() -> Task<int> { co_return 7; }());
       co_return r&&* r == 7;
     }},
    {"task void",
     []() -> Task<bool> {
       auto r = co_await timeout(Duration::from_secs(1), []() -> Task<void> { co_return; }());
       co_return r.has_value();
     }},
    {"task throwing",
     []() -> Task<bool> {
       try {
         (void)co_await timeout(0ns, []() -> Task<int> {
           throw std::logic_error("inner");
           co_return 0;
         }());
       } catch (const std::logic_error& e) {
         co_return std::string(e.what()) == "inner";
       }
       co_return false;
     }},
    {"task awaiting ready waits",
     []() -> Task<bool> {
       auto [tx, rx] = mpsc::bounded<int>(1);
       (void)tx.try_send(4);
       Notify n;
       n.notify_one();
       auto op = [](mpsc::Receiver<int> rx, Notify n) -> Task<int> {
         co_await n.notified();
         auto v = co_await rx.recv();
         co_return *v + 1;
       }(std::move(rx), n);
       auto r = co_await timeout(0ns, std::move(op));
       co_return r&&* r == 5;
     }},
    {"recv taken as a plain task",
     []() -> Task<bool> {
       auto [tx, rx] = mpsc::bounded<int>(1);
       (void)tx.try_send(9);
       Task<std::optional<int>> op = rx.recv();
       auto r = co_await timeout(0ns, std::move(op));
       co_return r&&* r == 9;
     }},
    {"nested timeouts",
     []() -> Task<bool> {
       auto inner = timeout(0ns, []() -> Task<int> { co_return 3; }());
       auto r = co_await timeout(0ns, std::move(inner));
       co_return r&&* r&&** r == 3;
     }},
    {"mpsc item",
     []() -> Task<bool> {
       auto [tx, rx] = mpsc::bounded<int>(2);
       (void)tx.try_send(1);
       (void)tx.try_send(2);
       auto a = co_await timeout(0ns, rx.recv());
       auto b = co_await timeout(0ns, rx.recv());
       co_return a&&* a == 1 && b&&* b == 2 && rx.is_empty();
     }},
    {"mpsc closed",
     []() -> Task<bool> {
       auto [tx, rx] = mpsc::bounded<int>(1);
       { auto gone = std::move(tx); }
       auto r = co_await timeout(0ns, rx.recv());
       co_return r && !r->has_value();
     }},
    {"unbounded item",
     []() -> Task<bool> {
       auto [tx, rx] = mpsc::unbounded<std::string>();
       (void)tx.send("x");
       auto r = co_await timeout(0ns, rx.recv());
       co_return r&&* r == std::optional<std::string>("x");
     }},
    {"notify permit",
     []() -> Task<bool> {
       Notify n;
       n.notify_one();
       auto r = co_await timeout(0ns, n.notified());
       // The permit was taken: nothing is left for a second look.
       auto t = n.ticket();
       co_return r.has_value() && !n.try_notified(t);
     }},
    {"notify_waiters since the ticket",
     []() -> Task<bool> {
       Notify n;
       auto t = n.ticket();
       n.notify_waiters();
       auto r = co_await timeout(0ns, n.notified(t));
       co_return r.has_value();
     }},
    {"oneshot value",
     []() -> Task<bool> {
       auto [tx, rx] = oneshot::channel<int>();
       (void)tx.send(6);
       auto r = co_await timeout(0ns, rx.recv());
       co_return r&&* r&&** r == 6;
     }},
    {"oneshot sender dropped",
     []() -> Task<bool> {
       auto [tx, rx] = oneshot::channel<int>();
       { auto gone = std::move(tx); }
       auto r = co_await timeout(0ns, rx.recv());
       co_return r && !*r;
     }},
    {"semaphore permits",
     []() -> Task<bool> {
       Semaphore sem(3);
       auto r = co_await timeout(0ns, sem.acquire(2));
       const bool ok = r && *r && (*r)->count() == 2 && sem.available_permits() == 1;
       co_return ok;
     }},
    {"semaphore closed",
     []() -> Task<bool> {
       Semaphore sem(3);
       sem.close();
       auto r = co_await timeout(0ns, sem.acquire(1));
       co_return r && !*r;
     }},
};

// Runs `t` with the cooperative budget full, so that none of its few waits
// yields: a yield is a suspension too, and would arm the deadline before the
// wait itself is reached.
template <class T>
Task<T> with_full_budget(Task<T> t) {
  detail::coop_budget = detail::kCoopBudget;
  co_return co_await std::move(t);
}

TEST_F(RtTest, ReadyOperationsPassTheirResultAndArmNothing) {
  for (const auto& c : kReadyCases) {
    SCOPED_TRACE(c.name);
    const auto armed = detail::deadlines_armed();
    EXPECT_TRUE(run(with_full_budget(c.run())));
    EXPECT_EQ(detail::deadlines_armed(), armed);
  }
}

TEST_F(SingleWorkerTest, ReadyReceivesUnderADeadlineStillLetOtherTasksRun) {
  // Every receive is ready, so none suspends; the cooperative budget must
  // still let the other task on this one worker run.
  auto flag = make_flag();
  auto r = run([](std::shared_ptr<Runtime> rt, Flag flag) -> Task<bool> {
    // Runs at once up to its yield, then needs a turn of the worker.
    auto setter = rt->spawn([](Flag flag) -> Task<void> {
      co_await yield_now();
      flag->store(true);
    }(flag));
    auto [tx, rx] = mpsc::unbounded<int>();
    for (int i = 0; i < 100000 && !flag->load(); ++i) {
      (void)tx.send(i);
      (void)co_await timeout(1h, rx.recv());
    }
    co_return flag->load();
  }(rt, flag));
  EXPECT_TRUE(r);
}

// ---- suspended operations ----

// One kind of wait that suspends: the timed wait (true when it got what
// complete() provides), what completes it, and whether what complete()
// provided is still there to take after a wait that ended without it (a
// timed-out or cancelled wait must leave no waiter behind to absorb it).
struct WaitKind {
  const char* name;
  std::function<Task<Result<bool, Elapsed>>()> wait;
  std::function<void()> complete;
  std::function<bool()> untouched;
};

using MpscPair = std::pair<mpsc::Sender<int>, mpsc::Receiver<int>>;
using OneshotPair = std::pair<oneshot::Sender<int>, oneshot::Receiver<int>>;

bool take_notification(const std::shared_ptr<Notify>& n) {
  auto t = n->ticket();
  return n->try_notified(t);
}

std::vector<WaitKind> wait_kinds() {
  std::vector<WaitKind> kinds;
  auto ch = std::make_shared<MpscPair>(mpsc::bounded<int>(1));
  kinds.push_back({"mpsc recv",
                   [ch] {
                     return [](std::shared_ptr<MpscPair> ch) -> Task<Result<bool, Elapsed>> {
                       auto r = co_await timeout(1h, ch->second.recv());
                       if (!r) co_return Err(r.error());
                       co_return *r == std::optional<int>(42);
                     }(ch);
                   },
                   [ch] { (void)ch->first.try_send(42); },
                   [ch] {
                     auto v = ch->second.try_recv();
                     return v && *v == 42;
                   }});
  auto n = std::make_shared<Notify>();
  kinds.push_back({"notified",
                   [n] {
                     return [](std::shared_ptr<Notify> n) -> Task<Result<bool, Elapsed>> {
                       auto r = co_await timeout(1h, n->notified());
                       if (!r) co_return Err(r.error());
                       co_return true;
                     }(n);
                   },
                   [n] { n->notify_one(); }, [n] { return take_notification(n); }});
  auto one = std::make_shared<OneshotPair>(oneshot::channel<int>());
  kinds.push_back({"oneshot recv",
                   [one] {
                     return [](std::shared_ptr<OneshotPair> one) -> Task<Result<bool, Elapsed>> {
                       auto r = co_await timeout(1h, one->second.recv());
                       if (!r) co_return Err(r.error());
                       co_return *r&&** r == 5;
                     }(one);
                   },
                   [one] { (void)one->first.send(5); },
                   [one] {
                     auto v = one->second.try_recv();
                     return v && *v == 5;
                   }});
  auto sem = std::make_shared<Semaphore>(0);
  kinds.push_back({"semaphore acquire",
                   [sem] {
                     return [](std::shared_ptr<Semaphore> sem) -> Task<Result<bool, Elapsed>> {
                       auto r = co_await timeout(1h, sem->acquire(2));
                       if (!r) co_return Err(r.error());
                       if (!*r) co_return false;
                       // Kept, like an item taken from a channel.
                       const bool two = (*r)->count() == 2;
                       (*r)->forget();
                       co_return two;
                     }(sem);
                   },
                   [sem] { sem->add_permits(2); }, [sem] { return sem->try_acquire(2).has_value(); }});
  // Any task: started inline by timeout rather than attempted.
  auto tn = std::make_shared<Notify>();
  kinds.push_back({"task",
                   [tn] {
                     return [](std::shared_ptr<Notify> n) -> Task<Result<bool, Elapsed>> {
                       auto op = [](std::shared_ptr<Notify> n) -> Task<int> {
                         co_await n->notified();
                         co_return 8;
                       }(n);
                       auto r = co_await timeout(1h, std::move(op));
                       if (!r) co_return Err(r.error());
                       co_return *r == 8;
                     }(tn);
                   },
                   [tn] { tn->notify_one(); }, [tn] { return take_notification(tn); }});
  return kinds;
}

// Where the timed wait runs: on a strand (as every rt task does), or on the
// bare io_context executor, where timeout spawns the operation on a strand.
enum class Place { Strand, NoStrand };
const Place kPlaces[] = {Place::Strand, Place::NoStrand};
const char* name_of(Place p) { return p == Place::Strand ? "on a strand" : "on no strand"; }

template <class T>
std::future<T> start(Runtime& rt, Place place, Task<T> task) {
  boost::asio::any_io_executor ex = rt.executor();
  if (place == Place::Strand) {
    const auto* io = ex.target<boost::asio::io_context::executor_type>();
    ex = boost::asio::make_strand(*io);
  }
  return boost::asio::co_spawn(ex, with_full_budget(std::move(task)), boost::asio::use_future);
}

template <class T>
auto start(Runtime& rt, Place place, Timeout<T> op) {
  return start(rt, place, std::move(op).task());
}

// The task's outcome once it ended; a failure (not a hang) if it does not.
template <class T>
bool ended(std::future<T>& f) {
  return f.wait_for(testing::kDeadline) == std::future_status::ready;
}
template <class T>
bool ended(const JoinHandle<T>& h) {
  return testing::wait_until([&] { return h.is_finished(); });
}

TEST_F(RtTest, SuspendedOperationsReturnTheirResultWhenItComesFirst) {
  for (Place place : kPlaces) {
    for (auto& k : wait_kinds()) {
      SCOPED_TRACE(std::string(k.name) + " " + name_of(place));
      HeldDeadlines deadlines;
      auto done = start(*rt, place, k.wait());
      ASSERT_TRUE(deadlines.wait_for(1));  // suspended: its deadline is armed
      k.complete();
      ASSERT_TRUE(ended(done));
      auto r = done.get();
      ASSERT_TRUE(r);
      EXPECT_TRUE(*r);
      EXPECT_EQ(deadlines.count(), 1u);
    }
  }
}

TEST_F(RtTest, SuspendedOperationsTimeOutAndConsumeNothing) {
  for (Place place : kPlaces) {
    for (auto& k : wait_kinds()) {
      SCOPED_TRACE(std::string(k.name) + " " + name_of(place));
      HeldDeadlines deadlines;
      auto done = start(*rt, place, k.wait());
      ASSERT_TRUE(deadlines.wait_for(1));
      deadlines.at(0).fire();
      ASSERT_TRUE(ended(done));
      auto r = done.get();
      ASSERT_FALSE(r);
      EXPECT_STREQ(r.error().display(), "deadline has elapsed");
      k.complete();
      EXPECT_TRUE(k.untouched());
    }
  }
}

TEST_F(RtTest, ARealDeadlinePasses) {
  // The same through a real timer: the waits never complete, so Elapsed is
  // the only outcome however slow the machine is.
  for (auto& k : wait_kinds()) {
    SCOPED_TRACE(k.name);
    auto r = run([](WaitKind k) -> Task<Result<bool, Elapsed>> {
      // A deadline of 1 ms around the kind's own timed wait.
      auto inner = k.wait();
      auto outer = co_await timeout(1ms, std::move(inner));
      if (!outer) co_return Err(outer.error());
      co_return *outer;
    }(k));
    ASSERT_FALSE(r);
    k.complete();
    EXPECT_TRUE(k.untouched());
  }
}

TEST_F(SingleWorkerTest, TheDeadlineRacesTheOperation) {
  // On one worker, a trigger task queues the completion and the deadline in
  // one turn, so both are pending before either runs, in the order given.
  enum class Order { CompletionThenDeadline, DeadlineThenCompletion, DeadlineOnly };
  struct Case {
    const char* name;
    Order order;
  };
  const Case cases[] = {
      // Completed at the moment the deadline passes: the result wins.
      {"completion then deadline", Order::CompletionThenDeadline},
      // The deadline's cancellation reaches a wait that was already granted:
      // the grant stands and is returned, not lost.
      {"deadline then completion", Order::DeadlineThenCompletion},
      {"deadline only", Order::DeadlineOnly},
  };
  for (const auto& c : cases) {
    for (auto& k : wait_kinds()) {
      SCOPED_TRACE(std::string(k.name) + ", " + c.name);
      HeldDeadlines deadlines;
      auto h = rt->spawn(with_full_budget(k.wait()));
      ASSERT_TRUE(deadlines.wait_for(1));  // parked on the wait itself
      auto fire = deadlines.at(0);
      auto trigger =
          rt->spawn([](Order order, std::function<void()> complete, detail::DeadlineHandle fire) -> Task<void> {
            if (order == Order::CompletionThenDeadline) complete();
            fire.fire();
            if (order == Order::DeadlineThenCompletion) complete();
            co_return;
          }(c.order, k.complete, fire));
      ASSERT_TRUE(run(trigger.join()));
      ASSERT_TRUE(ended(h));
      auto r = run(h.join());
      ASSERT_TRUE(r);
      if (c.order == Order::DeadlineOnly) {
        ASSERT_FALSE(*r);
        k.complete();
        EXPECT_TRUE(k.untouched());
      } else {
        ASSERT_TRUE(*r);
        EXPECT_TRUE(**r);
        EXPECT_FALSE(k.untouched());  // taken by the wait, once
      }
    }
  }
}

TEST_F(RtTest, CancellingTheCallerCancelsTheSuspendedOperation) {
  for (auto& k : wait_kinds()) {
    SCOPED_TRACE(k.name);
    HeldDeadlines deadlines;
    auto reached = make_flag();
    auto h = rt->spawn([](std::function<Task<Result<bool, Elapsed>>()> wait, Flag reached) -> Task<void> {
      (void)co_await wait();
      reached->store(true);
    }(k.wait, reached));
    ASSERT_TRUE(deadlines.wait_for(1));
    h.abort();
    ASSERT_TRUE(ended(h));
    auto r = run(h.join());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_FALSE(reached->load());
    k.complete();
    EXPECT_TRUE(k.untouched());
  }
}

TEST_F(RtTest, CancellingTheCallerReleasesTheOperationBeforeItReturns) {
  HeldDeadlines deadlines;
  auto unwound = make_flag(), seen_unwound = make_flag();
  auto h = rt->spawn([](Flag unwound, Flag seen_unwound) -> Task<void> {
    auto op = [](DropFlag) -> Task<int> {
      co_await sleep(Duration::max());
      co_return 1;
    }(DropFlag{unwound});
    try {
      (void)co_await timeout(1h, std::move(op));
    } catch (const boost::system::system_error&) {
      // Cancelled: the operation's frame is already gone.
      seen_unwound->store(unwound->load());
      throw;
    }
  }(unwound, seen_unwound));
  ASSERT_TRUE(deadlines.wait_for(1));
  h.abort();
  ASSERT_TRUE(ended(h));
  auto r = run(h.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_TRUE(seen_unwound->load());
}

TEST_F(RtTest, ExpiryAbortsTheOperationAtEachLaterSuspension) {
  // An operation that swallows the deadline's abort is aborted again at its
  // next wait, as a cancelled task would be: it cannot run on unbounded.
  for (Place place : kPlaces) {
    SCOPED_TRACE(name_of(place));
    HeldDeadlines deadlines;
    auto after = make_flag();
    auto op = [](Flag after) -> Task<int> {
      Notify never;
      try {
        co_await never.notified();
      } catch (const boost::system::system_error&) {
      }
      co_await never.notified();
      after->store(true);
      co_return 1;
    }(after);
    auto done = start(*rt, place, timeout(1h, std::move(op)));
    ASSERT_TRUE(deadlines.wait_for(1));
    deadlines.at(0).fire();
    ASSERT_TRUE(ended(done));
    auto r = done.get();
    ASSERT_FALSE(r);
    EXPECT_FALSE(after->load());
  }
}

// ---- the operation runs in the caller's own thread of execution ----

TEST_F(RtTest, AnOperationThatCompletesInsideItsOwnStartReturnsItsResult) {
  // A dispatch to the strand the operation already runs on completes at
  // once, inside the operation's start, and resumes the whole stack from
  // there: the caller goes on before the timeout has seen the operation
  // suspend or end.
  const auto armed = detail::deadlines_armed();
  auto h = rt->spawn([]() -> Task<int> {
    int sum = 0;
    for (int i = 0; i < 50; ++i) {
      auto r = co_await timeout(1h, [](int i) -> Task<int> {
        co_await boost::asio::dispatch(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        co_return i;
      }(i));
      if (!r) co_return -1;
      sum += *r;
    }
    co_return sum;
  }());
  auto r = run(h.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 49 * 50 / 2);
  EXPECT_EQ(detail::deadlines_armed(), armed);
}

TEST_F(RtTest, AfterATimeoutTheCallerIsCancelledAsBefore) {
  // The operation runs with a cancellation state of its own. Afterwards the
  // caller's is back: the caller is not left cancelled by an expiry, and
  // aborting it still reaches its next wait, however the timeout ended.
  enum class End { Ready, Completed, Elapsed };
  const std::pair<const char*, End> ends[] = {
      {"ready", End::Ready}, {"completed after suspending", End::Completed}, {"elapsed", End::Elapsed}};
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    HeldDeadlines deadlines;
    Notify wake;
    auto after_timeout = make_flag(), after_wait = make_flag();
    auto h = rt->spawn([](End end, Notify wake, Flag after_timeout, Flag after_wait) -> Task<void> {
      if (end == End::Ready) wake.notify_one();
      auto op = [](Notify wake) -> Task<void> { co_await wake.notified(); }(wake);
      auto r = co_await timeout(1h, std::move(op));
      if (r.has_value() == (end == End::Elapsed)) co_return;
      co_await yield_now();  // not cancelled by the expiry
      after_timeout->store(true);
      Notify never;
      co_await never.notified();
      after_wait->store(true);
    }(end, wake, after_timeout, after_wait));
    if (end != End::Ready) {
      ASSERT_TRUE(deadlines.wait_for(1));
      if (end == End::Completed) wake.notify_one();
      if (end == End::Elapsed) deadlines.at(0).fire();
    }
    ASSERT_TRUE(testing::wait_until([&] { return after_timeout->load(); }));
    h.abort();
    ASSERT_TRUE(ended(h));
    auto r = run(h.join());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_FALSE(after_wait->load());
  }
}

TEST_F(RtTest, AnOuterDeadlineCancelsATimedOperationInside) {
  HeldDeadlines deadlines;
  auto unwound = make_flag();
  auto h = rt->spawn([](Flag unwound) -> Task<bool> {
    auto op = [](DropFlag) -> Task<int> {
      co_await sleep(Duration::max());
      co_return 1;
    }(DropFlag{unwound});
    auto inner = timeout(1h, std::move(op));
    auto outer = co_await timeout(1h, std::move(inner));
    co_return !outer.has_value();
  }(unwound));
  ASSERT_TRUE(deadlines.wait_for(2));  // the inner operation suspended, then the outer
  deadlines.at(1).fire();
  ASSERT_TRUE(ended(h));
  auto r = run(h.join());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);  // the outer one elapsed
  EXPECT_TRUE(unwound->load());
}

TEST_F(RtTest, AStoppingScopeEndsATaskWaitingUnderADeadline) {
  TaskScope scope(rt->executor());
  auto unwound = make_flag(), reached = make_flag();
  JoinHandle<void> h;
  {
    // Held only until the operation suspended: the scope's shutdown times
    // its own waits.
    HeldDeadlines deadlines;
    h = scope.spawn([](Flag unwound, Flag reached) -> Task<void> {
      auto op = [](DropFlag) -> Task<int> {
        co_await sleep(Duration::max());
        co_return 1;
      }(DropFlag{unwound});
      (void)co_await timeout(1h, std::move(op));
      reached->store(true);
    }(unwound, reached));
    ASSERT_TRUE(deadlines.wait_for(1));
  }
  auto stopped = run(scope.shutdown(0ns, testing::kDeadline));
  EXPECT_EQ(stopped.aborted, 1u);
  ASSERT_TRUE(ended(h));
  auto r = run(h.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_TRUE(unwound->load());
  EXPECT_FALSE(reached->load());
}

TEST_F(RtTest, ReadyOperationsArmNothingOffAStrandEither) {
  for (const auto& c : kReadyCases) {
    SCOPED_TRACE(c.name);
    const auto armed = detail::deadlines_armed();
    auto done = start(*rt, Place::NoStrand, c.run());
    ASSERT_TRUE(ended(done));
    EXPECT_TRUE(done.get());
    EXPECT_EQ(detail::deadlines_armed(), armed);
  }
}

}  // namespace timeout_test
}  // namespace zor::rt

namespace zor::rt {
namespace timeout_test {

// A receive timed out again and again on the same channel still takes the
// value once it comes (a caller repeating a request while it waits).
TEST_F(RtTest, RepeatedTimedReceivesOnOneChannelTakeTheValueWhenItComes) {
  auto [tx, rx] = oneshot::channel<int>();
  auto sender = std::make_shared<oneshot::Sender<int>>(std::move(tx));
  auto r = run([](oneshot::Receiver<int> rx, std::shared_ptr<oneshot::Sender<int>> tx) -> Task<int> {
    int rounds = 0;
    for (;;) {
      auto got = co_await timeout(2ms, rx.recv());
      if (got) co_return *got ? **got : -1;
      if (++rounds == 5) (void)tx->send(7);
      if (rounds > 1000) co_return -2;
    }
  }(std::move(rx), sender));
  EXPECT_EQ(r, 7);
}

}  // namespace timeout_test
}  // namespace zor::rt
