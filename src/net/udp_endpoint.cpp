#include "net/udp_endpoint.h"

#include <sys/socket.h>

#include <cstring>

namespace zor::net {

UdpEndpoint to_endpoint(const SocketAddr& a) {
  UdpEndpoint e;
  sockaddr_storage ss;
  const uint32_t len = to_sockaddr(a, ss);
  std::memcpy(e.data(), &ss, len);
  e.resize(len);
  return e;
}

SocketAddr from_endpoint(const UdpEndpoint& e) {
  return from_sockaddr(e.data(), static_cast<uint32_t>(e.size())).value_or(SocketAddr{});
}

}  // namespace zor::net
