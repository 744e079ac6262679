#include "net/udp_transport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "net_test_util.h"

namespace zor::net {
namespace {

using namespace zor::net::testing;

Bytes text(std::string_view s) { return Bytes::copy_from(s); }

TEST_F(NetTest, BindsToAnAssignedPortAndReadsBackBufferSizes) {
  auto t = bind_loopback(262144);
  ASSERT_TRUE(t);
  EXPECT_NE(t->local_addr().port, 0);
  EXPECT_EQ(t->local_addr(), SocketAddr::v4({127, 0, 0, 1}, t->local_addr().port));
  // Linux doubles the request (and may cap it); either way it is set.
  EXPECT_GT(t->recv_buffer_size(), 0u);
  EXPECT_GT(t->send_buffer_size(), 0u);
}

TEST_F(NetTest, BindFailureReturnsTheSystemErrorAndLeavesNoSocket) {
  // Count this process's descriptors before and after a failing bind.
  auto open_fds = [] {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) n += ::fcntl(fd, F_GETFD) != -1;
    return n;
  };
  const int before = open_fds();
  auto t = UdpTransport::bind(rt->executor(), addr("192.0.2.1", 0), 1 << 16, 1 << 16);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().os_code, EADDRNOTAVAIL);
  EXPECT_EQ(t.error().display(), "Cannot assign requested address (os error 99)");
  EXPECT_EQ(open_fds(), before);
}

TEST_F(NetTest, DatagramsRoundTripWithTheSenderAddress) {
  auto a = bind_loopback(), b = bind_loopback();
  auto sent = run(a->send_raw(text("hello"), b->local_addr()));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 5u);
  auto d = receive(b);
  EXPECT_EQ(d.data.view(), "hello");
  EXPECT_EQ(d.from, a->local_addr());
  // Each datagram is its own buffer: a later receive leaves it alone.
  ASSERT_TRUE(run(a->send_raw(text("world"), b->local_addr())));
  auto d2 = receive(b);
  EXPECT_EQ(d.data.view(), "hello");
  EXPECT_EQ(d2.data.view(), "world");
}

TEST_F(NetTest, ADatagramLongerThanAPacketIsDiscardedWhole) {
  auto a = bind_loopback(), b = bind_loopback();
  const std::vector<uint8_t> big(RECV_BUFFER_CAPACITY + 1, 0xAB);
  const std::vector<uint8_t> exact(RECV_BUFFER_CAPACITY, 0xCD);
  ASSERT_TRUE(run(a->send_raw(Bytes::copy_from(big), b->local_addr())));
  ASSERT_TRUE(run(a->send_raw(Bytes::copy_from(exact), b->local_addr())));
  auto d = receive(b);
  EXPECT_EQ(d.data.size(), RECV_BUFFER_CAPACITY);
  EXPECT_EQ(d.data[0], 0xCD);
  EXPECT_EQ(b->oversized_discarded(), 1u);
}

TEST_F(NetTest, ARefusedSendIsReportedAndTheNextSendWorks) {
  auto a = bind_loopback(), b = bind_loopback();
  const std::vector<uint8_t> too_big(70000, 1);
  auto r = run(UdpTransport::send_with_deadline(PeerAddr::udp(b->local_addr()),
                                                a->send_raw(Bytes::copy_from(too_big), b->local_addr())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SendError::Kind::Failed);
  EXPECT_EQ(r.error().message, "send failed: Message too long (os error 90)");
  EXPECT_EQ(r.error().display(), "connection error: send failed: Message too long (os error 90)");
  ASSERT_TRUE(run(UdpTransport::send_with_deadline(PeerAddr::udp(b->local_addr()),
                                                   a->send_raw(text("ok"), b->local_addr()))));
  EXPECT_EQ(receive(b).data.view(), "ok");
}

rt::Task<Result<size_t, IoError>> never_finishes() {
  co_await rt::sleep(Duration::max());
  co_return size_t{0};
}

rt::Task<Result<size_t, IoError>> finishes_with(size_t n) { co_return n; }

TEST_F(NetTest, DeadlineTextsNameTheDestination) {
  auto r = run(UdpTransport::send_with_deadline(PeerAddr::udp(addr("192.0.2.7", 9000)), never_finishes(),
                                                Duration::from_millis(20)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SendError::Kind::DeadlineExceeded);
  EXPECT_EQ(r.error().message, "send to 192.0.2.7:9000 exceeded the 20ms datagram deadline");
  // The texts the default deadline gives, plain and relayed.
  EXPECT_EQ(SendError::deadline_exceeded(PeerAddr::udp(addr("192.0.2.7", 9000)), DATAGRAM_DEADLINE).message,
            "send to 192.0.2.7:9000 exceeded the 5s datagram deadline");
  EXPECT_EQ(SendError::deadline_exceeded(PeerAddr::relayed(addr("192.0.2.1", 7000), 42), DATAGRAM_DEADLINE).message,
            "send to relay:192.0.2.1:7000#42 exceeded the 5s datagram deadline");
  // A send that finishes in time succeeds whatever its byte count.
  EXPECT_TRUE(run(UdpTransport::send_with_deadline(PeerAddr::udp(addr("192.0.2.7", 9000)), finishes_with(3))));
}

TEST_F(NetTest, AnAbandonedReceiveLosesNoDatagram) {
  auto a = bind_loopback(), b = bind_loopback();
  auto first = run(rt::timeout(std::chrono::milliseconds(20), b->recv_from()));
  EXPECT_FALSE(first);  // nothing sent yet
  ASSERT_TRUE(run(a->send_raw(text("late"), b->local_addr())));
  EXPECT_EQ(receive(b).data.view(), "late");
}

TEST_F(NetTest, Ipv6SocketsAreIpv6Only) {
  auto t = UdpTransport::bind(rt->executor(), addr("::1", 0), 1 << 16, 1 << 16);
  if (!t) GTEST_SKIP() << "no IPv6 loopback: " << t.error().display();
  int v6only = 0;
  socklen_t len = sizeof v6only;
  ASSERT_EQ(::getsockopt((*t)->native_handle(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
  EXPECT_EQ(v6only, 1);
  EXPECT_NE(::fcntl((*t)->native_handle(), F_GETFD) & FD_CLOEXEC, 0);
  auto b = UdpTransport::bind(rt->executor(), addr("::1", 0), 1 << 16, 1 << 16);
  ASSERT_TRUE(b);
  ASSERT_TRUE(run((*t)->send_raw(text("six"), (*b)->local_addr())));
  auto d = receive(*b);
  EXPECT_EQ(d.data.view(), "six");
  EXPECT_EQ(d.from.to_string(), "[::1]:" + std::to_string((*t)->local_addr().port));
}

}  // namespace
}  // namespace zor::net
