// A fire-and-forget stream with credit across a lossy simulated network: a
// packet lost on the way is never reported by the receiver, and its credit
// comes back once its send is past the session's loss horizon (shrunk
// here), so many losses never shrink the sender's window for good. Every
// step waits on its condition with a deadline.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "identity/entity.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_table.h"
#include "net/peer_session.h"
#include "node_test_util.h"
#include "support/simnet.h"
#include "support/wait.h"

namespace zor::mesh {
namespace fire_credit_road_test {

using ::zor::testing::Ipv4;
using ::zor::testing::SimNet;
using ::zor::testing::wait_until;

constexpr Ipv4 kA{203, 0, 113, 1};
constexpr Ipv4 kB{203, 0, 113, 3};
constexpr uint16_t kPort = 9000;
constexpr uint64_t kStream = 4;  // B's shard 0

class FireCreditRoadTest : public testing::NodeTest {
 protected:
  SimNet net{7};

  std::shared_ptr<MeshNode> make(Ipv4 ip) {
    auto cfg = loopback_config();
    cfg.transport = net.transport(SocketAddr::v4(ip, kPort));
    auto n = run(MeshNode::create(identity::EntityKeypair::generate(), std::move(cfg)));
    if (!n) ADD_FAILURE() << n.error().display();
    return n ? *n : nullptr;
  }

  void TearDown() override {
    if (a) run(a->shutdown());
    if (b) run(b->shutdown());
  }

  std::shared_ptr<MeshNode> a, b;
};

TEST_F(FireCreditRoadTest, ManyLostPacketsLeaveTheWindowWholeOnceTheReaderTookWhatArrived) {
  a = make(kA);
  b = make(kB);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(wait_until([&] {
    auto accepted = rt->spawn(b->accept(a->node_id()));
    auto connected = run(a->connect(b->local_addr(), b->core()->static_keys.public_key, b->node_id()));
    auto joined = run(accepted.join());
    return connected && joined && *joined;
  }));
  ASSERT_TRUE(a->start() && b->start());
  auto session = a->peers()->session_of(b->node_id());
  ASSERT_TRUE(session);
  session->set_fire_loss_horizon(20'000'000);  // 20 ms: far beyond a hop in this process
  auto h = a->open_stream(b->node_id(), kStream, {});
  ASSERT_TRUE(h) << h.error().display();
  auto st = session->find_stream(kStream);
  ASSERT_TRUE(st);
  const uint32_t window = st->tx_window();

  // A third of A's datagrams to B are lost; far more credit than the
  // window goes with them.
  net.set_loss(kA, kB, 333);
  constexpr int kSends = 600;
  for (int i = 0; i < kSends; ++i) {
    std::string v = std::to_string(i);
    v.resize(1000, '.');
    auto r = run(a->send_with_retry(*h, {Bytes::copy_from(v)}, 1000));
    ASSERT_TRUE(r) << r.error().display() << " at send " << i;
  }
  ASSERT_GT(net.stats().lost * 1000, 2 * uint64_t{window});

  std::vector<int> got;
  ASSERT_TRUE(wait_until([&] {
    for (;;) {
      auto page = b->poll_shard(0, 1000);
      if (!page || page->events.empty()) break;
      for (auto& e : page->events) got.push_back(std::stoi(std::string(e.raw.view().substr(0, 4))));
    }
    return st->tx_credit_remaining() == window;
  }));
  EXPECT_EQ(st->tx_credit_acked(), st->tx_credit_charged());
  // What arrived arrived once, in order; the rest was lost.
  EXPECT_LT(got.size(), static_cast<size_t>(kSends));
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
}

}  // namespace fire_credit_road_test
}  // namespace zor::mesh
