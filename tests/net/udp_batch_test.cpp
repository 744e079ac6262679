// Batched datagram I/O: every path the transport may choose (single
// datagrams, sendmmsg/recvmmsg, UDP_SEGMENT sends, UDP_GRO receives, and a
// kernel refusing UDP_SEGMENT) carries the same datagrams whole and in
// order.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "net_test_util.h"
#include "rt/sync.h"

namespace zor::net {
namespace udp_batch_test {

using namespace zor::net::testing;

// A datagram of `len` bytes whose bytes tell its number and position.
Bytes stamped(uint32_t number, size_t len) {
  std::vector<uint8_t> v(len);
  for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(number * 31 + i);
  return Bytes::from_vector(std::move(v));
}

// What one receiver must see: runs of equal sizes (the shape UDP_SEGMENT
// and UDP_GRO work on) with shorter tails, an empty datagram, full-size
// packets, and one datagram too long for a receive block, which is
// discarded and counted, never handed out.
struct Plan {
  std::vector<size_t> sizes;
  size_t oversized = 0;
};

Plan mixed_plan() {
  Plan p;
  for (int i = 0; i < 70; ++i) p.sizes.push_back(1200);  // longer than one segmented send
  p.sizes.push_back(700);                                // a shorter tail
  for (int i = 0; i < 5; ++i) p.sizes.push_back(300);
  p.sizes.push_back(0);
  for (int i = 0; i < 9; ++i) p.sizes.push_back(RECV_BUFFER_CAPACITY);  // 64 KiB cap splits the run
  p.sizes.push_back(RECV_BUFFER_CAPACITY + 1);
  p.oversized = 1;
  for (int i = 0; i < 3; ++i) p.sizes.push_back(64);
  return p;
}

struct PathCase {
  const char* name;
  PortBatching sender, receiver;
  bool coalesces;  // the receiver sees runs the kernel coalesced
};

constexpr PortBatching kSingle{};
constexpr PortBatching kMmsg{.mmsg = true};
constexpr PortBatching kGso{.mmsg = true, .gso = true};
constexpr PortBatching kGro{.mmsg = true, .gro = true};

class BatchPathTest : public NetTest, public ::testing::WithParamInterface<PathCase> {};

// Receives on `t` until `count` datagrams came (the deadline only bounds a
// hang), alternating the batch and the single forms.
std::vector<Datagram> receive_all(const std::shared_ptr<UdpTransport>& t, size_t count,
                                  std::function<Result<size_t, IoError>(std::span<Datagram>)> batch) {
  std::vector<Datagram> got;
  std::vector<Datagram> window(7);
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (got.size() < count && std::chrono::steady_clock::now() < until) {
    auto r = batch(window);
    EXPECT_TRUE(r) << r.error().display();
    if (!r) break;
    EXPECT_LE(*r, window.size());
    for (size_t i = 0; i < *r; ++i) got.push_back(std::move(window[i]));
    if (auto one = t->try_recv_from()) {
      EXPECT_TRUE(*one);
      if (*one) got.push_back(std::move(**one));
    }
  }
  return got;
}

TEST_P(BatchPathTest, TheSameDatagramsArriveWholeAndInOrder) {
  const PathCase& c = GetParam();
  auto a = UdpTransport::bind(rt->executor(), loopback(), 1 << 22, 1 << 22, c.sender);
  auto b = UdpTransport::bind(rt->executor(), loopback(), 1 << 22, 1 << 22, c.receiver);
  auto other = UdpTransport::bind(rt->executor(), loopback(), 1 << 22, 1 << 22, c.receiver);
  ASSERT_TRUE(a && b && other);
  // The kernel here offers every path asked for.
  EXPECT_EQ((*a)->batching().mmsg, c.sender.mmsg);
  EXPECT_EQ((*a)->batching().gso, c.sender.gso);
  EXPECT_EQ((*b)->batching().gro, c.receiver.gro);

  // The receivers are reading before anything is sent (as a receive loop
  // is). A receiver turns to coalesced reads only once its socket is busy
  // (a batched read came back full): a burst it takes first makes it so.
  {
    std::vector<OutDatagram> burst;
    for (uint32_t i = 0; i < 64; ++i) burst.push_back({stamped(1000000 + i, 100), (*b)->local_addr()});
    auto sent = run((*a)->send_batch_within(burst));
    for (const auto& o : sent) ASSERT_TRUE(o) << o.error().display();
    size_t taken = 0;
    std::vector<Datagram> window(7);
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (taken < burst.size() && std::chrono::steady_clock::now() < until) {
      auto r = (*b)->try_recv_batch(window);
      ASSERT_TRUE(r) << r.error().display();
      taken += *r;
    }
    ASSERT_EQ(taken, burst.size());
    EXPECT_EQ((*b)->coalesced_reads(), 0u);  // nothing coalesced before the socket was busy
  }
  for (auto* t : {&b, &other}) {
    std::vector<Datagram> none(4);
    auto r = (**t)->try_recv_batch(none);
    ASSERT_TRUE(r && *r == 0);
  }
  // Every third datagram of the first run goes to another receiver: a run
  // is only ever one address's.
  const Plan plan = mixed_plan();
  std::vector<OutDatagram> out;
  std::vector<Bytes> to_b, to_other;
  for (size_t i = 0; i < plan.sizes.size(); ++i) {
    const Bytes d = stamped(static_cast<uint32_t>(i), plan.sizes[i]);
    const bool aside = i < 30 && i % 3 == 2;
    out.push_back({d, aside ? (*other)->local_addr() : (*b)->local_addr()});
    (aside ? to_other : to_b).push_back(d);
  }
  auto outcome = run((*a)->send_batch_within(out));
  ASSERT_EQ(outcome.size(), out.size());
  for (const auto& o : outcome) EXPECT_TRUE(o) << o.error().display();

  auto got = receive_all(*b, to_b.size() - plan.oversized,
                         [&](std::span<Datagram> w) -> Result<size_t, IoError> {
                           auto r = run(rt::timeout(kDeadline, (*b)->recv_batch(w)));
                           if (!r) return size_t{0};  // the loop's own deadline ends it
                           return std::move(*r);
                         });
  auto got_other = receive_all(*other, to_other.size(),
                               [&](std::span<Datagram> w) { return (*other)->try_recv_batch(w); });
  std::vector<Bytes> want_b;
  for (const Bytes& d : to_b)
    if (d.size() <= RECV_BUFFER_CAPACITY) want_b.push_back(d);
  ASSERT_EQ(got.size(), want_b.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].data.view(), want_b[i].view()) << "datagram " << i;
    EXPECT_EQ(got[i].from, (*a)->local_addr());
    EXPECT_EQ(got[i].data.capacity(), RECV_BUFFER_CAPACITY);  // a pooled block of its own
  }
  ASSERT_EQ(got_other.size(), to_other.size());
  for (size_t i = 0; i < got_other.size(); ++i) EXPECT_EQ(got_other[i].data.view(), to_other[i].view());
  EXPECT_EQ((*b)->oversized_discarded(), plan.oversized);
  EXPECT_EQ((*b)->try_recv_batch(std::span<Datagram>(got.data(), 1)).value_or(99), 0u);  // drained
  if (c.coalesces) {
    EXPECT_GT((*b)->coalesced_reads(), 0u);
  } else {
    EXPECT_EQ((*b)->coalesced_reads(), 0u);
  }
  EXPECT_EQ((*a)->gso_refusals(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Paths, BatchPathTest,
                         ::testing::Values(PathCase{"single", kSingle, kSingle, false},
                                           PathCase{"mmsg", kMmsg, kMmsg, false},
                                           PathCase{"gso_to_single", kGso, kSingle, false},
                                           PathCase{"gso_to_mmsg", kGso, kMmsg, false},
                                           PathCase{"mmsg_to_gro", kMmsg, kGro, false},
                                           PathCase{"gso_to_gro", kGso, kGro, true},
                                           PathCase{"all", UdpTransport::all_batching(),
                                                    UdpTransport::all_batching(), true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetTest, ABatchedSendReportsARefusedDatagramAndSendsTheRest) {
  auto a = bind_loopback(), b = bind_loopback();
  std::vector<OutDatagram> out{{stamped(0, 10), b->local_addr()},
                               {Bytes::copy_from(std::vector<uint8_t>(70000, 1)), b->local_addr()},
                               {stamped(2, 10), b->local_addr()}};
  // The trying form stops at the refusal and names it.
  BatchSent tried = a->try_send_batch(out);
  EXPECT_EQ(tried.taken, 1u);
  ASSERT_TRUE(tried.error);
  EXPECT_EQ(tried.error->display(), "Message too long (os error 90)");
  // The awaiting form reports it for that datagram alone.
  auto outcome = run(a->send_batch_within(out));
  ASSERT_EQ(outcome.size(), 3u);
  EXPECT_TRUE(outcome[0]);
  ASSERT_FALSE(outcome[1]);
  EXPECT_EQ(outcome[1].error().display(), "send failed: Message too long (os error 90)");
  EXPECT_TRUE(outcome[2]);
  for (uint32_t n : {0u, 0u, 2u}) EXPECT_EQ(receive(b).data.view(), stamped(n, 10).view());
}

// A port that takes `room` more datagrams, then is full until given room;
// wait_writable waits for that. Records what it took, in order.
class GatedPort final : public DatagramPort {
 public:
  const SocketAddr& local_addr() const noexcept override { return local_; }
  std::optional<Result<size_t, IoError>> try_send(std::span<const uint8_t> d, const SocketAddr&) override {
    std::lock_guard lock(mu_);
    if (room_ == 0) return std::nullopt;
    --room_;
    taken_.emplace_back(d.begin(), d.end());
    return Result<size_t, IoError>(d.size());
  }
  std::optional<Result<Received, IoError>> try_recv(std::span<uint8_t>) override { return std::nullopt; }
  rt::Task<Result<void, IoError>> wait_readable() override {
    co_await rt::sleep(Duration::max());
    co_return Result<void, IoError>{};
  }
  rt::Task<Result<void, IoError>> wait_writable() override {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (room_ > 0) co_return Result<void, IoError>{};
        ++waits_;
      }
      co_await opened_.notified();
    }
  }
  void give_room(size_t n) {
    {
      std::lock_guard lock(mu_);
      room_ += n;
    }
    opened_.notify_one();
  }
  size_t waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& d : taken_) out.emplace_back(d.begin(), d.end());
    return out;
  }

 private:
  SocketAddr local_ = loopback(9);
  std::mutex mu_;
  size_t room_ = 0, waits_ = 0;
  std::vector<std::vector<uint8_t>> taken_;
  rt::Notify opened_;
};

std::vector<OutDatagram> numbered(size_t n) {
  std::vector<OutDatagram> out;
  for (size_t i = 0; i < n; ++i) out.push_back({Bytes::copy_from(std::to_string(i)), loopback(4000)});
  return out;
}

TEST_F(NetTest, ABatchWaitsForRoomWhenThePortIsFullAndGoesOnInOrder) {
  auto port = std::make_shared<GatedPort>();
  auto t = UdpTransport::over(port);
  port->give_room(2);
  auto sending = rt->spawn(t->send_batch_within(numbered(5), Duration::from_secs(3600)));
  ASSERT_TRUE(wait_until([&] { return port->waits() > 0; }));
  EXPECT_EQ(port->taken(), (std::vector<std::string>{"0", "1"}));
  port->give_room(10);
  auto outcome = run(sending.join());
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->size(), 5u);
  for (const auto& o : *outcome) EXPECT_TRUE(o);
  EXPECT_EQ(port->taken(), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

TEST_F(NetTest, TheDeadlineEndsTheRestOfABatchThePortNeverTakes) {
  auto port = std::make_shared<GatedPort>();
  auto t = UdpTransport::over(port);
  port->give_room(1);
  auto outcome = run(t->send_batch_within(numbered(3), Duration::from_millis(20)));
  ASSERT_EQ(outcome.size(), 3u);
  EXPECT_TRUE(outcome[0]);
  for (size_t i : {1u, 2u}) {
    ASSERT_FALSE(outcome[i]);
    EXPECT_EQ(outcome[i].error().kind, SendError::Kind::DeadlineExceeded);
    EXPECT_EQ(outcome[i].error().display(), "send to 127.0.0.1:4000 exceeded the 20ms datagram deadline");
  }
  EXPECT_EQ(port->taken(), (std::vector<std::string>{"0"}));
}

// A loopback with a 1500-byte MTU refuses UDP_SEGMENT for segments larger
// than a packet (EINVAL): the kernel's own refusal, met on the first send.
constexpr const char* kNarrowVar = "ZOR_NET_NARROW_LOOPBACK";
constexpr const char* kNarrowCase = "NetTest.DISABLED_ARefusedSegmentationFallsBackForGood";

TEST_F(NetTest, DISABLED_ARefusedSegmentationFallsBackForGood) {
  if (!std::getenv(kNarrowVar)) GTEST_SKIP() << "run by NetTest.TheKernelsRefusalOfSegmentationIsMetOnce";
  auto a = bind_loopback(), b = bind_loopback();
  ASSERT_TRUE(a->batching().gso);
  for (int round = 0; round < 2; ++round) {
    std::vector<OutDatagram> out;
    for (uint32_t i = 0; i < 12; ++i) out.push_back({stamped(i + 100 * round, 2000), b->local_addr()});
    auto outcome = run(a->send_batch_within(out));
    for (const auto& o : outcome) ASSERT_TRUE(o) << o.error().display();
    for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(receive(b).data.view(), stamped(i + 100 * round, 2000).view());
  }
  EXPECT_EQ(a->gso_refusals(), 1u);
  EXPECT_FALSE(a->batching().gso);
  EXPECT_TRUE(a->batching().mmsg);
}

TEST_F(NetTest, TheKernelsRefusalOfSegmentationIsMetOnce) {
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no private network namespace here (unshare -rn refused)";
  char log_path[] = "/tmp/zor-narrow-XXXXXX";
  const int log_fd = ::mkstemp(log_path);
  ASSERT_GE(log_fd, 0);
  ::close(log_fd);
  struct RemoveLog {
    const char* path;
    ~RemoveLog() { ::unlink(path); }
  } remove_log{log_path};
  const std::string script = std::string("ip link set lo mtu 1500 up || exit 77; ") + kNarrowVar + "=1 exec " +
                             std::filesystem::read_symlink("/proc/self/exe").string() + " --gtest_filter=" +
                             kNarrowCase + " --gtest_also_run_disabled_tests >" + log_path + " 2>&1";
  const int status = std::system(("unshare -rn sh -c '" + script + "'").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "the loopback's MTU cannot be set here";
  std::ifstream log(log_path);
  EXPECT_EQ(WEXITSTATUS(status), 0) << std::string(std::istreambuf_iterator<char>(log), {});
}

}  // namespace udp_batch_test
}  // namespace zor::net
