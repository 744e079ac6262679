// The send queue worker against a relay tunnel: the tunnel's queue is a
// destination the test controls (it can be full, drained or closed), so
// every case waits on observable conditions, never on time.
#include "net/send_queue.h"

#include <string>

#include "net_test_util.h"

namespace zor::net {
namespace send_queue_test {

using namespace zor::net::testing;

class SendQueueTest : public NetTest {
 protected:
  void SetUp() override {
    wire::SessionKeys keys;
    keys.session_id = 1;
    session = PeerSession::create(keys, PeerAddr::udp(loopback(9)), 1, false);
    stream = session->stream_state(0);
  }

  // A slot whose datagrams go into a tunnel of `capacity` frames.
  std::unique_ptr<SendQueueSlot> make_slot(size_t capacity, Duration deadline = Duration::from_secs(30)) {
    rx = tunnels->register_tunnel(relay, capacity);
    return std::make_unique<SendQueueSlot>(DatagramSender{transport, tunnels}, rt->executor(), deadline);
  }
  void enqueue(SendQueueSlot& slot, const std::string& payload) {
    slot.enqueue_datagram(session->record_stream_send(0, 1), Bytes::copy_from(payload), dest);
  }
  // Bytes of the stream's window still spent.
  uint64_t spent() const { return DEFAULT_STREAM_WINDOW_BYTES - stream->tx_credit_remaining(); }
  // The payload of the next frame in the tunnel.
  std::string next_frame() {
    auto f = run(rt::timeout(kDeadline, rx.recv()));
    EXPECT_TRUE(f && *f);
    if (!f || !*f) return {};
    return std::string((*f)->begin() + RELAY_FRAME_HEADER_LEN, (*f)->end());
  }
  bool busy(SendQueueSlot& slot) {
    auto q = slot.queue();
    std::lock_guard<std::mutex> lk(q->lock);
    return q->busy;
  }

  std::shared_ptr<PeerSession> session;
  std::shared_ptr<StreamState> stream;
  std::shared_ptr<UdpTransport> transport = bind_loopback();
  std::shared_ptr<RelayTunnels> tunnels = std::make_shared<RelayTunnels>();
  SocketAddr relay = addr("192.0.2.1", 7000);
  PeerAddr dest = PeerAddr::relayed(relay, 42);
  RelayTunnelReceiver rx;
};

TEST_F(SendQueueTest, SendsInQueueOrderAndKeepsCreditsOfSentDatagramsSpent) {
  auto slot = make_slot(64);
  EXPECT_EQ(slot->stats(), nullptr);  // nothing exists before the first enqueue
  for (int i = 0; i < 5; ++i) enqueue(*slot, "d" + std::to_string(i));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(next_frame(), "d" + std::to_string(i));
  auto stats = slot->stats();
  ASSERT_TRUE(wait_until([&] { return stats->sent.load() == 5; }));
  EXPECT_EQ(spent(), 5u);
  EXPECT_EQ(stats->failed.load(), 0u);
}

TEST_F(SendQueueTest, AClosedQueueIsSentOutBeforeTheWorkerEnds) {
  auto slot = make_slot(1);
  enqueue(*slot, "a");  // fills the tunnel
  EXPECT_EQ(next_frame(), "a");
  ASSERT_TRUE(tunnels->relay_tunnel_for(relay)->try_send(RelayFrame(5, 0)));  // tunnel full again
  enqueue(*slot, "b");  // the worker blocks on it
  ASSERT_TRUE(wait_until([&] { return busy(*slot); }));
  for (const char* p : {"c", "d", "e"}) enqueue(*slot, p);
  slot->close();
  enqueue(*slot, "refused");
  EXPECT_EQ(slot->stats()->rejected.load(), 1u);
  EXPECT_FALSE(slot->stats()->worker_exited.load());
  EXPECT_EQ(next_frame(), "");  // the filler
  for (const char* p : {"b", "c", "d", "e"}) EXPECT_EQ(next_frame(), p);
  ASSERT_TRUE(wait_until([&] { return slot->worker_finished(); }));
  EXPECT_TRUE(slot->stats()->worker_exited.load());
  EXPECT_EQ(slot->stats()->sent.load(), 5u);
  EXPECT_EQ(spent(), 5u);  // the refused entry's credit came back
}

TEST_F(SendQueueTest, RetiringAbandonsQueuedEntriesAndTheOneInFlight) {
  auto slot = make_slot(1);
  ASSERT_TRUE(tunnels->relay_tunnel_for(relay)->try_send(RelayFrame(5, 0)));
  enqueue(*slot, "in-flight");
  ASSERT_TRUE(wait_until([&] { return busy(*slot); }));
  for (const char* p : {"x", "y", "z"}) enqueue(*slot, p);
  EXPECT_EQ(spent(), 4u);
  auto stats = slot->stats();
  slot->retire();
  EXPECT_EQ(stats->abandoned.load(), 4u);
  ASSERT_TRUE(wait_until([&] { return slot->worker_finished(); }));
  EXPECT_FALSE(stats->worker_exited.load());  // cancelled, not ended by its rule
  // Every credit is back, the in-flight one once its send was dropped.
  ASSERT_TRUE(wait_until([&] { return spent() == 0; }));
  EXPECT_EQ(stats->sent.load(), 0u);
  // A retired slot refuses silently.
  enqueue(*slot, "late");
  EXPECT_EQ(stats->rejected.load(), 0u);
  EXPECT_EQ(spent(), 0u);
  EXPECT_EQ(rx.len(), 1u);  // only the filler
}

TEST_F(SendQueueTest, AFailedSendReturnsItsCreditAndTheNextEntryFollows) {
  auto slot = make_slot(1, Duration::from_millis(20));
  ASSERT_TRUE(tunnels->relay_tunnel_for(relay)->try_send(RelayFrame(5, 0)));
  enqueue(*slot, "times-out");
  auto stats = slot->stats();
  // The worker counts the failure, then releases the entry (and with it
  // the credit): wait for both.
  ASSERT_TRUE(wait_until([&] { return stats->failed.load() == 1 && spent() == 0; }));
  EXPECT_EQ(next_frame(), "");  // room again
  enqueue(*slot, "next");
  EXPECT_EQ(next_frame(), "next");
  ASSERT_TRUE(wait_until([&] { return stats->sent.load() == 1; }));
  EXPECT_EQ(spent(), 1u);
}

TEST_F(SendQueueTest, BeyondCapacityTheOldestIsDroppedWithItsCredit) {
  auto slot = make_slot(1);
  ASSERT_TRUE(tunnels->relay_tunnel_for(relay)->try_send(RelayFrame(5, 0)));
  enqueue(*slot, "held");
  ASSERT_TRUE(wait_until([&] { return busy(*slot); }));
  for (size_t i = 0; i < SEND_QUEUE_CAPACITY + 2; ++i) enqueue(*slot, std::to_string(i));
  EXPECT_EQ(slot->stats()->dropped_oldest.load(), 2u);
  EXPECT_EQ(slot->queue()->entries.size(), SEND_QUEUE_CAPACITY);
  EXPECT_EQ(slot->queue()->entries.front().payload.view(), "2");
  EXPECT_EQ(spent(), 1 + SEND_QUEUE_CAPACITY);
}

}  // namespace send_queue_test
}  // namespace zor::net
