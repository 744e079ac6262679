#include "base/socket_addr.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

namespace zor {
namespace socket_addr_test {

TEST(SocketAddr, ParseAndPrint) {
  struct Case {
    const char* text;
    const char* printed;  // nullptr: refused
  } cases[] = {
      {"127.0.0.1:9000", "127.0.0.1:9000"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:53", "[::1]:53"},
      {"[2001:db8::7]:65535", "[2001:db8::7]:65535"},
      {"[2001:db8::7%3]:1", "[2001:db8::7%3]:1"},  // not link-local: the scope stays a number
      {"127.0.0.1", nullptr},
      {"::1:53", nullptr},
      {"[127.0.0.1]:1", nullptr},
      {"1.2.3.4:65536", nullptr},
      {"1.2.3.4:", nullptr},
      {"1.2.3.4:+1", nullptr},
      {"host:1", nullptr},
      {"[::1]53", nullptr},
      {"[::1%]:53", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto a = SocketAddr::parse(c.text);
    if (!c.printed) {
      EXPECT_FALSE(a.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.text;
    EXPECT_EQ(a->to_string(), c.printed);
    EXPECT_EQ(SocketAddr::parse(a->to_string()), a) << c.text;
  }
  EXPECT_EQ(SocketAddr::parse("10.1.2.3:7"), SocketAddr::v4({10, 1, 2, 3}, 7));
}

TEST(SocketAddr, KernelFormRoundTripsEveryField) {
  SocketAddr v6 = *SocketAddr::parse("[2001:db8::1%9]:4433");
  v6.flowinfo = 0x12345;
  for (const SocketAddr& a : {SocketAddr::v4({192, 0, 2, 7}, 9000), v6}) {
    sockaddr_storage ss;
    const uint32_t len = to_sockaddr(a, ss);
    EXPECT_EQ(len, a.is_v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    EXPECT_EQ(from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len), a) << a.to_string();
    EXPECT_FALSE(from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len - 1).has_value());
  }
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(80);
  in.sin_addr.s_addr = htonl(0x7F000001);
  EXPECT_EQ(from_sockaddr(reinterpret_cast<const sockaddr*>(&in), sizeof in), SocketAddr::v4({127, 0, 0, 1}, 80));
  sockaddr_storage unix_family{};
  unix_family.ss_family = AF_UNIX;
  EXPECT_FALSE(from_sockaddr(reinterpret_cast<const sockaddr*>(&unix_family), sizeof unix_family).has_value());
}

TEST(SocketAddr, EqualityAndHashCoverScopeAndFlow) {
  const SocketAddr base = *SocketAddr::parse("[fe80::1]:5");
  SocketAddr scoped = base;
  scoped.scope_id = 2;
  SocketAddr flowing = base;
  flowing.flowinfo = 7;
  SocketAddr other_port = base;
  other_port.port = 6;
  for (const SocketAddr& o : {scoped, flowing, other_port}) {
    EXPECT_NE(o, base);
    EXPECT_NE(o.hash(), base.hash());
  }
  // The same bytes as IPv4 and as IPv6 are different addresses.
  SocketAddr as_v6 = SocketAddr::v4({1, 2, 3, 4}, 5);
  as_v6.is_v6 = true;
  EXPECT_NE(as_v6, SocketAddr::v4({1, 2, 3, 4}, 5));
  EXPECT_NE(as_v6.hash(), SocketAddr::v4({1, 2, 3, 4}, 5).hash());
}

}  // namespace socket_addr_test
}  // namespace zor
