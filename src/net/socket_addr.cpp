#include "net/socket_addr.h"

#include <netinet/in.h>

#include <array>
#include <cstring>

#include "base/hash.h"

namespace zor::net {

uint32_t ipv6_flowinfo(const SocketAddr& a) noexcept {
  if (!a.address().is_v6()) return 0;
  sockaddr_in6 sa{};
  std::memcpy(&sa, a.data(), sizeof sa);
  return sa.sin6_flowinfo;
}

bool same_socket_addr(const SocketAddr& a, const SocketAddr& b) noexcept {
  // Address equality covers the IPv6 scope id.
  return a.address() == b.address() && a.port() == b.port() && ipv6_flowinfo(a) == ipv6_flowinfo(b);
}

uint64_t hash_socket_addr(const SocketAddr& a) noexcept {
  // family(1) | ip(16) | port(2) | scope(4) | flowinfo(4)
  std::array<uint8_t, 27> key{};
  const auto addr = a.address();
  if (addr.is_v6()) {
    key[0] = 6;
    const auto v6 = addr.to_v6();
    const auto b = v6.to_bytes();
    std::memcpy(&key[1], b.data(), 16);
    const uint32_t scope = static_cast<uint32_t>(v6.scope_id());
    std::memcpy(&key[19], &scope, 4);
    const uint32_t flow = ipv6_flowinfo(a);
    std::memcpy(&key[23], &flow, 4);
  } else {
    key[0] = 4;
    const auto b = addr.to_v4().to_bytes();
    std::memcpy(&key[1], b.data(), 4);
  }
  const uint16_t port = a.port();
  std::memcpy(&key[17], &port, 2);
  return xxh3_64(key);
}

std::string format_socket_addr(const SocketAddr& a) {
  const auto addr = a.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(a.port());
  return addr.to_string() + ":" + std::to_string(a.port());
}

}  // namespace zor::net
