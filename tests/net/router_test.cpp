#include "net/router.h"

#include "net_test_util.h"

namespace zor::net {
namespace router_test {

using namespace zor::net::testing;

class RouterTest : public NetTest {
 protected:
  std::shared_ptr<Router> make_router() {
    auto r = Router::create(rt->executor(), RouterConfig{loopback(), 42, ROUTER_QUEUE_CAPACITY, ROUTER_QUANTUM});
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : nullptr;
  }
  static ScheduledPacket packet(const SocketAddr& to, const std::string& s, uint64_t stream = 0) {
    return ScheduledPacket{Bytes::copy_from(s), stream, PeerAddr::udp(to), false};
  }
};

TEST_F(RouterTest, BindFailureIsTheIoError) {
  auto r = Router::create(rt->executor(), RouterConfig{addr("192.0.2.1", 0), 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, EADDRNOTAVAIL);
}

TEST_F(RouterTest, ForwardsBatchesGroupByGroupAndDiscardsRelayedPackets) {
  auto router = make_router();
  auto a = bind_loopback(), b = bind_loopback();
  auto& s = *router->scheduler();
  // Queued before the task starts, so they leave as one batch: groups in
  // creation order (a first), each in queue order.
  ASSERT_TRUE(s.enqueue(packet(a->local_addr(), "a1")));
  ASSERT_TRUE(s.enqueue(packet(b->local_addr(), "b1")));
  ASSERT_TRUE(s.enqueue(ScheduledPacket{Bytes::copy_from(std::string_view("r")), 0,
                                        PeerAddr::relayed(b->local_addr(), 3), false}));
  ASSERT_TRUE(s.enqueue(packet(a->local_addr(), "a2")));
  router->start_forwarding();
  router->start_forwarding();  // one task only
  EXPECT_EQ(receive(a).data.view(), "a1");
  EXPECT_EQ(receive(a).data.view(), "a2");
  auto d = receive(b);
  EXPECT_EQ(d.data.view(), "b1");
  EXPECT_EQ(d.from, router->local_addr());
  // A lone packet goes at once; the relayed one was never sent.
  ASSERT_TRUE(s.enqueue(packet(b->local_addr(), "b2")));
  EXPECT_EQ(receive(b).data.view(), "b2");
  EXPECT_EQ(s.pending(), 0u);

  router->stop();
  ASSERT_TRUE(wait_until([&] { return router->forwarding_finished(); }));
  EXPECT_FALSE(router->running());
}

TEST_F(RouterTest, AStoppedRouterKeepsQueueingAndCanStartAgain) {
  auto router = make_router();
  auto a = bind_loopback();
  router->start_forwarding();
  router->stop();
  ASSERT_TRUE(wait_until([&] { return router->forwarding_finished(); }));
  ASSERT_TRUE(router->scheduler()->enqueue(packet(a->local_addr(), "queued")));
  EXPECT_EQ(router->scheduler()->pending(), 1u);
  router->start_forwarding();
  EXPECT_EQ(receive(a).data.view(), "queued");
  router->stop();
  ASSERT_TRUE(wait_until([&] { return router->forwarding_finished(); }));
}

TEST_F(RouterTest, ShutdownWakesTheIdleTaskAndRefusesARestart) {
  auto router = make_router();
  auto a = bind_loopback();
  router->start_forwarding();
  ASSERT_TRUE(router->scheduler()->enqueue(packet(a->local_addr(), "one")));
  EXPECT_EQ(receive(a).data.view(), "one");
  // The task now sleeps on the work signal; only the stop's wake-up can end
  // it before the bound, so nothing is aborted.
  ASSERT_TRUE(wait_until([&] { return router->scheduler()->pending() == 0; }));
  const rt::ScopeShutdown ended = run(router->shutdown(kDeadline));
  EXPECT_EQ(ended.finished, 1u);
  EXPECT_EQ(ended.aborted, 0u);
  EXPECT_TRUE(router->forwarding_finished());
  router->start_forwarding();
  EXPECT_FALSE(router->running());
  EXPECT_TRUE(router->forwarding_finished());
}

}  // namespace router_test
}  // namespace zor::net
