// The kernel NAT network itself: what each router kind does to real UDP
// datagrams between the hosts, seen by the receiving sockets. These are the
// behaviours the traversal roads rely on (cone mappings keep the inside
// port for every destination, symmetric ones do not, a port-restricted
// router refuses what its host did not send to, a full cone takes it).

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "netns/kernel_nat.h"

namespace zor::netns {
namespace {

struct Socket {
    int fd = -1;
    explicit Socket(int f) : fd(f) {}
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
};

bool send_to(const Socket& s, const SocketAddr& to) {
    sockaddr_storage ss{};
    const uint32_t len = to_sockaddr(to, ss);
    const char byte = 'x';
    return ::sendto(s.fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&ss), len) == 1;
}

// The source of the next datagram within `ms` milliseconds, or nothing.
std::optional<SocketAddr> receive_from(const Socket& s, int ms) {
    pollfd p{s.fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return std::nullopt;
    char buf[64];
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::recvfrom(s.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return std::nullopt;
    return from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

// A datagram that is expected not to arrive: long enough for a LAN hop.
constexpr int kQuietMs = 300;
constexpr int kArriveMs = 5000;

class KernelNat : public ::testing::Test {
protected:
    void build(NatSpec spec) {
        auto failed = build_network(spec);
        ASSERT_FALSE(failed) << *failed;
    }
    void TearDown() override { tear_down_network(); }
};

TEST_F(KernelNat, PortRestrictedConeKeepsThePortAndFiltersBySender) {
    build({NatKind::PortRestricted, NatKind::PortRestricted, 0});
    Socket a(udp_socket_in("hostA", with_port(kHostA, 5000)));
    Socket c(udp_socket_in("hostC", with_port(kHostC, 7000)));
    Socket d(udp_socket_in("hostD", with_port(kHostD, 7000)));
    ASSERT_TRUE(a.fd >= 0 && c.fd >= 0 && d.fd >= 0);

    // Unsolicited: dropped before the host ever sent.
    ASSERT_TRUE(send_to(d, with_port(kNatAWan, 5000)));
    EXPECT_FALSE(receive_from(a, kQuietMs));

    ASSERT_TRUE(send_to(a, with_port(kHostC, 7000)));
    EXPECT_EQ(receive_from(c, kArriveMs), with_port(kNatAWan, 5000));
    // D still may not reach the mapping A made for C...
    ASSERT_TRUE(send_to(d, with_port(kNatAWan, 5000)));
    EXPECT_FALSE(receive_from(a, kQuietMs));
    // ...until A sends to D: then the same external port, and D's reply passes.
    ASSERT_TRUE(send_to(a, with_port(kHostD, 7000)));
    EXPECT_EQ(receive_from(d, kArriveMs), with_port(kNatAWan, 5000));
    ASSERT_TRUE(send_to(d, with_port(kNatAWan, 5000)));
    EXPECT_EQ(receive_from(a, kArriveMs), with_port(kHostD, 7000));
}

TEST_F(KernelNat, FullyRandomIsSymmetric) {
    build({NatKind::Symmetric, NatKind::PortRestricted, 0});
    Socket a(udp_socket_in("hostA", with_port(kHostA, 5000)));
    Socket c(udp_socket_in("hostC", with_port(kHostC, 7000)));
    Socket d(udp_socket_in("hostD", with_port(kHostD, 7000)));
    ASSERT_TRUE(a.fd >= 0 && c.fd >= 0 && d.fd >= 0);
    ASSERT_TRUE(send_to(a, with_port(kHostC, 7000)));
    ASSERT_TRUE(send_to(a, with_port(kHostD, 7000)));
    const auto seen_c = receive_from(c, kArriveMs);
    const auto seen_d = receive_from(d, kArriveMs);
    ASSERT_TRUE(seen_c && seen_d);
    EXPECT_EQ(with_port(*seen_c, 0), kNatAWan);
    EXPECT_EQ(with_port(*seen_d, 0), kNatAWan);
    EXPECT_NE(seen_c->port, seen_d->port);
}

TEST_F(KernelNat, FullConeTakesAnyoneOnceMapped) {
    build({NatKind::FullCone, NatKind::PortRestricted, 0});
    Socket a(udp_socket_in("hostA", with_port(kHostA, 5000)));
    Socket c(udp_socket_in("hostC", with_port(kHostC, 7000)));
    Socket d(udp_socket_in("hostD", with_port(kHostD, 7000)));
    ASSERT_TRUE(a.fd >= 0 && c.fd >= 0 && d.fd >= 0);
    ASSERT_TRUE(send_to(a, with_port(kHostC, 7000)));
    EXPECT_EQ(receive_from(c, kArriveMs), with_port(kNatAWan, 5000));
    ASSERT_TRUE(send_to(d, with_port(kNatAWan, 5000)));
    EXPECT_EQ(receive_from(a, kArriveMs), with_port(kHostD, 7000));
}

TEST_F(KernelNat, TwoConesMeetWhenBothSendFirst) {
    build({NatKind::PortRestricted, NatKind::PortRestricted, 0});
    Socket a(udp_socket_in("hostA", with_port(kHostA, 5000)));
    Socket b(udp_socket_in("hostB", with_port(kHostB, 6000)));
    ASSERT_TRUE(a.fd >= 0 && b.fd >= 0);
    // Each side's first datagram opens its own router; the later one
    // crosses both.
    ASSERT_TRUE(send_to(a, with_port(kNatBWan, 6000)));
    EXPECT_FALSE(receive_from(b, kQuietMs));
    ASSERT_TRUE(send_to(b, with_port(kNatAWan, 5000)));
    EXPECT_EQ(receive_from(a, kArriveMs), with_port(kNatBWan, 6000));
    ASSERT_TRUE(send_to(a, with_port(kNatBWan, 6000)));
    EXPECT_EQ(receive_from(b, kArriveMs), with_port(kNatAWan, 5000));
}

}  // namespace
}  // namespace zor::netns
