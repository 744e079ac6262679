#include "net/udp_transport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net_test_util.h"

namespace zor::net {
namespace udp_transport_test {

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

// A port is never shared: a second socket on a bound address fails, and
// the address is free again once the first is gone.
TEST_F(NetTest, ABoundAddressIsNotSharedByASecondSocket) {
  auto first = bind_loopback(1 << 16);
  ASSERT_TRUE(first);
  const SocketAddr at = first->local_addr();
  auto second = UdpTransport::bind(rt->executor(), at, 1 << 16, 1 << 16);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().os_code, EADDRINUSE);
  EXPECT_EQ(second.error().display(), "Address already in use (os error 98)");
  first.reset();
  auto again = UdpTransport::bind(rt->executor(), at, 1 << 16, 1 << 16);
  EXPECT_TRUE(again) << again.error().display();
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
  EXPECT_EQ(d.data.data()[0], 0xCD);
  EXPECT_EQ(b->oversized_discarded(), 1u);
  EXPECT_EQ(b->recv_blocks_made(), 1u);  // the discarded one took no block of its own
}

TEST_F(NetTest, TheTryingFormsNeverWaitAndTakeWhatIsReady) {
  auto a = bind_loopback(), b = bind_loopback();
  EXPECT_FALSE(b->try_recv_from());  // nothing sent yet
  const std::vector<uint8_t> big(RECV_BUFFER_CAPACITY + 1, 0xAB);
  for (const Bytes& d : {Bytes::copy_from(big), text("one"), text("two")}) {
    auto sent = a->try_send_raw(d, b->local_addr());
    ASSERT_TRUE(sent && *sent);
    EXPECT_EQ(**sent, d.size());
  }
  std::vector<std::string> got;
  ASSERT_TRUE(wait_until([&] {
    if (auto r = b->try_recv_from()) {
      EXPECT_TRUE(*r);
      if (*r) {
        EXPECT_EQ((*r)->from, a->local_addr());
        got.push_back(std::string((*r)->data.view()));
      }
    }
    return got.size() == 2;
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(b->oversized_discarded(), 1u);
  EXPECT_FALSE(b->try_recv_from());  // drained
  // The awaiting form still sees what arrives after an empty try, and an
  // empty try kept its block for the next read instead of making one.
  ASSERT_TRUE(run(a->send_raw(text("three"), b->local_addr())));
  EXPECT_EQ(receive(b).data.view(), "three");
  EXPECT_LE(b->recv_blocks_made(), 2u);
}

TEST_F(NetTest, ReceiveBlocksAreReusedAfterReleaseAndNeverWhileHeld) {
  auto a = bind_loopback(), b = bind_loopback();
  auto label = [](size_t i) { return "datagram " + std::to_string(i); };
  // More datagrams held at once than the pool keeps idle.
  const size_t held_count = RECV_POOL_KEEP + 4;
  std::vector<Datagram> held;
  for (size_t i = 0; i < held_count; ++i) {
    ASSERT_TRUE(run(a->send_raw(text(label(i)), b->local_addr())));
    held.push_back(receive(b));
  }
  std::set<const uint8_t*> blocks;
  for (size_t i = 0; i < held_count; ++i) {
    EXPECT_EQ(held[i].data.view(), label(i));
    EXPECT_EQ(held[i].data.capacity(), RECV_BUFFER_CAPACITY);
    blocks.insert(held[i].data.data());
  }
  EXPECT_EQ(blocks.size(), held_count);
  EXPECT_EQ(b->recv_blocks_made(), held_count);

  // The owner opens in place, then freezes: still the same block, no copy.
  held[0].data.data()[0] = 'D';
  const uint8_t* kept_block = held[0].data.data();
  Bytes kept = held[0].data.freeze().slice(1);
  EXPECT_EQ(kept.data(), kept_block + 1);
  held.clear();

  // Released blocks come back: a steady receive-and-release makes none, and
  // the block behind the kept slice is never lent again.
  for (size_t i = 0; i < 3 * held_count; ++i) {
    ASSERT_TRUE(run(a->send_raw(text(label(i)), b->local_addr())));
    Datagram d = receive(b);
    EXPECT_EQ(d.data.view(), label(i));
    EXPECT_NE(d.data.data(), kept_block);
  }
  EXPECT_EQ(b->recv_blocks_made(), held_count);
  EXPECT_EQ(kept.view(), "atagram 0");
}

TEST_F(NetTest, ARefusedSendIsReportedAndTheNextSendWorks) {
  auto a = bind_loopback(), b = bind_loopback();
  const PeerAddr dest = PeerAddr::udp(b->local_addr());
  // Both bounded forms: the transport's own send, and any send operation
  // wrapped in the deadline.
  using Send = std::function<Result<void, SendError>(Bytes)>;
  const Send within = [&](Bytes d) { return run(a->send_within(std::move(d), b->local_addr(), dest)); };
  const Send wrapped = [&](Bytes d) {
    return run(UdpTransport::send_with_deadline(dest, a->send_raw(std::move(d), b->local_addr())));
  };
  for (const Send& send : {within, wrapped}) {
    auto r = send(Bytes::copy_from(std::vector<uint8_t>(70000, 1)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SendError::Kind::Failed);
    EXPECT_EQ(r.error().display(), "send failed: Message too long (os error 90)");
    ASSERT_TRUE(send(text("ok")));
    EXPECT_EQ(receive(b).data.view(), "ok");
  }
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

// The kernel never refuses a UDP send on the plain loopback: each packet is
// handed to the receiver (or dropped there) at once, so the sender's buffer
// never fills. In a private network namespace whose loopback holds packets
// in a token bucket draining one byte per second, the packets stay charged
// to the sender, and after a few datagrams its buffer is full for good: the
// state of a socket whose path is congested.
constexpr const char* kCongestedVar = "ZOR_NET_CONGESTED_LOOPBACK";
constexpr const char* kCongestedCase = "NetTest.DISABLED_CongestedLoopbackEndsASendAtTheDeadline";

TEST_F(NetTest, DISABLED_CongestedLoopbackEndsASendAtTheDeadline) {
  if (!std::getenv(kCongestedVar)) GTEST_SKIP() << "run by NetTest.TheDeadlineEndsOnlyASendTheSocketCannotTake";
  auto a = UdpTransport::bind(rt->executor(), loopback(), 1 << 16, 4096);
  ASSERT_TRUE(a) << a.error().display();
  auto b = bind_loopback();
  const PeerAddr dest = PeerAddr::udp(b->local_addr());
  size_t accepted = 0;
  std::optional<SendError> refused;
  // A handful of sends fill the buffer; the bound only ends a broken setup.
  for (size_t i = 0; i < 10000 && !refused; ++i) {
    auto r = run((*a)->send_within(text("congested"), b->local_addr(), dest, Duration::from_millis(50)));
    if (r)
      ++accepted;
    else
      refused = r.error();
  }
  ASSERT_TRUE(refused) << "the socket never filled";
  EXPECT_GT(accepted, 0u);
  EXPECT_EQ(refused->kind, SendError::Kind::DeadlineExceeded);
  EXPECT_EQ(refused->display(), "send to " + b->local_addr().to_string() + " exceeded the 50ms datagram deadline");
}

TEST_F(NetTest, TheDeadlineEndsOnlyASendTheSocketCannotTake) {
  // A reader's socket takes the datagram at once, whatever the deadline.
  auto a = bind_loopback(), b = bind_loopback();
  ASSERT_TRUE(run(a->send_within(text("taken"), b->local_addr(), PeerAddr::udp(b->local_addr()),
                                 Duration::from_millis(1))));
  EXPECT_EQ(receive(b).data.view(), "taken");

  // A full socket buffer: the congested case runs in its own namespace.
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no private network namespace here (unshare -rn refused)";
  char log_path[] = "/tmp/zor-congested-XXXXXX";
  const int log_fd = ::mkstemp(log_path);
  ASSERT_GE(log_fd, 0);
  ::close(log_fd);
  struct RemoveLog {
    const char* path;
    ~RemoveLog() { ::unlink(path); }
  } remove_log{log_path};
  const std::string script = std::string("ip link set lo up && tc qdisc add dev lo root tbf rate 8bit burst 1600 ") +
                             "limit 10000000 || exit 77; " + kCongestedVar +
                             "=1 exec " + std::filesystem::read_symlink("/proc/self/exe").string() + " --gtest_filter=" +
                             kCongestedCase + " --gtest_also_run_disabled_tests >" + log_path + " 2>&1";
  const int status = std::system(("unshare -rn sh -c '" + script + "'").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no token-bucket queue for the loopback (tc refused)";
  std::ifstream log(log_path);
  EXPECT_EQ(WEXITSTATUS(status), 0) << std::string(std::istreambuf_iterator<char>(log), {});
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

}  // namespace udp_transport_test
}  // namespace zor::net
