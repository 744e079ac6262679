// Sensing watchers: a task waiting on a node's `sensing_changed` wakes for
// each change a watcher sees (registration, attestation delivered to this
// node's own subscription, cancel, eviction, peer and origin loss, re-planned serving
// nodes, folded announcements, plans), and the counter stays put when
// nothing moved. Nodes A - B - C in memory, C the origin; each wait has a
// deadline.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>

#include "mesh/sensing/change_watch.h"
#include "mesh/sensing/plan.h"
#include "mesh/sensing/replan.h"
#include "rt/runtime.h"
#include "sensing_nodes.h"
#include "support/wait.h"

namespace zor::mesh::sensing {
namespace sensing_change_watch_test {

using namespace zor::mesh::sensing::testing;
using zor::testing::wait_until;

class SensingWatchTest : public SensingNodesFixture {
 protected:
  std::shared_ptr<rt::Runtime> rt = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
  Node a = make(1), b = make(2), c = make(3, Duration::from_millis(50));

  void SetUp() override {
    for (Node* x : {&a, &b, &c}) join(*x);
    offer = {candidate(c.id())};
  }
  void TearDown() override { rt->shutdown_background(); }

  // Runs `action` while a task waits on each node's counter; every waiter
  // must wake with a newer value.
  void expect_wakes(std::initializer_list<Node*> nodes, const std::function<void()>& action, const char* what) {
    std::vector<std::pair<uint64_t, rt::JoinHandle<uint64_t>>> waiters;
    for (Node* x : nodes) {
      const uint64_t seen = x->st->sensing_changed.load();
      waiters.emplace_back(seen, rt->spawn(wait_sensing_change(x->st, seen)));
    }
    action();
    for (auto& [seen, h] : waiters) {
      const bool woke = wait_until([&] { return h.is_finished(); });
      EXPECT_TRUE(woke) << what;
      if (!woke) {
        h.abort();
        continue;
      }
      auto v = rt->block_on(h.join());
      ASSERT_TRUE(v) << what;
      EXPECT_GT(*v, seen) << what;
    }
  }
  void expect_still(Node& x, const std::function<void()>& action, const char* what) {
    const uint64_t seen = x.st->sensing_changed.load();
    action();
    EXPECT_EQ(x.st->sensing_changed.load(), seen) << what;
  }
  void send(uint64_t from, uint64_t to, const SensingControl& m) {
    auto bytes = encode_sensing_control(m);
    ASSERT_TRUE(bytes);
    queue.push_back(
        Msg{from, to, kSensingControlStream, kSensingControlSubprotocol, Bytes::from_vector(std::move(*bytes))});
  }
};

TEST_F(SensingWatchTest, EachChangeWakesTheWatchers) {
  // A registers at B: A's lease and B's accepted registration.
  expect_wakes({&a, &b}, [&] {
    ASSERT_TRUE(register_sensing_interest(a.n, b.id(), temp(), Duration::from_secs(1), Duration::from_secs(30), T0));
    pump(T0);
  }, "registration");
  // C's first attestation reaches A's own subscription.
  expect_wakes({&a}, [&] {
    emission_pass(c.n, T0 + kSec);
    pump(T0 + kSec);
  }, "attestation delivered");
  // B's lookup over a fold that no longer offers "temp": C is released.
  InterestLookupPacing pacing;
  offer = {};
  expect_wakes({&b}, [&] { schedule_interest_lookups(b.n, pacing, {}, T0 + 2 * kSec); }, "re-plan");
  // The same selection again, past the pacing gap: nothing moved.
  expect_still(b, [&] { schedule_interest_lookups(b.n, pacing, {}, T0 + 3 * kSec); }, "unchanged re-plan");
  // A folded announcement wakes watchers even with no interest to look up.
  expect_wakes({&a}, [&] { after_announcement_folded(a.n, pacing, {}, T0 + 3 * kSec); }, "folded announcement");
  // The origin is unreachable: reported each time, whatever the view.
  expect_wakes({&a}, [&] { sensing_origin_unreachable(a.n, c.id(), T0 + 3 * kSec); }, "origin unreachable");
  expect_wakes({&a}, [&] { sensing_origin_unreachable(a.n, c.id(), T0 + 3 * kSec); }, "origin unreachable again");
  // A's peer B fails.
  expect_wakes({&a}, [&] { sensing_peer_failed(a.n, b.id(), T0 + 3 * kSec, [](uint64_t) { return true; }); },
               "peer failed");
}

TEST_F(SensingWatchTest, CancelsAndPlansWakeTheWatchers) {
  // B subscribes at C for A; B's cancel removes it from C's table.
  ASSERT_TRUE(register_sensing_interest(a.n, b.id(), temp(), Duration::from_secs(1), Duration::from_secs(30), T0));
  pump(T0);
  const InterestId id = sensing_interest_id(temp());
  expect_wakes({&c}, [&] {
    send(b.id(), c.id(), build_cancel_message(id, c.id()));
    pump(T0 + kSec);
  }, "cancel");
  // A cancel of nothing held changes nothing.
  expect_still(c, [&] {
    send(b.id(), c.id(), build_cancel_message(id, c.id()));
    pump(T0 + kSec);
  }, "cancel of nothing");

  // A, B's subscriber, is evicted at B; then B at C.
  ASSERT_TRUE(register_sensing_interest(a.n, b.id(), temp(), Duration::from_secs(1), Duration::from_secs(30), T0));
  pump(T0 + kSec);
  expect_wakes({&b}, [&] { sensing_peer_departed(b.n, a.id(), T0 + kSec); }, "subscriber evicted");
  pump(T0 + kSec);
  // (Past B's forward gap, so B subscribes at C again.)
  ASSERT_TRUE(register_sensing_interest(a.n, b.id(), temp(), Duration::from_secs(1), Duration::from_secs(30),
                                        T0 + 2 * kSec));
  pump(T0 + 2 * kSec);
  expect_wakes({&c}, [&] { sensing_peer_departed(c.n, b.id(), T0 + 2 * kSec); }, "relay evicted at the origin");
  expect_still(c, [&] { sensing_peer_departed(c.n, b.id(), T0 + 2 * kSec); }, "evicted again");

  // A's own plan for C's stream: declared, then withdrawn.
  auto in = std::make_shared<SensingInterest>(temp());
  in->subject = a.st->audience_id;
  expect_wakes({&a}, [&] {
    auto o = plan_sensing_interest(a.n, true, c.id(), SensingPlanJob::declare(in, Duration::from_secs(1)), nullptr,
                                   false, T0 + 3 * kSec);
    EXPECT_TRUE(o.planned);
  }, "plan declared");
  expect_still(a, [&] {
    (void)plan_sensing_interest(a.n, true, c.id(), SensingPlanJob::declare(in, Duration::from_secs(1)), nullptr,
                                false, T0 + 3 * kSec);
  }, "plan renewed alike");
  expect_wakes({&a}, [&] {
    (void)plan_sensing_interest(a.n, true, c.id(), SensingPlanJob::withdraw(in), nullptr, false, T0 + 4 * kSec);
  }, "plan withdrawn");
}

}  // namespace sensing_change_watch_test
}  // namespace zor::mesh::sensing
