// The reference side of the UDP benchmarks: a bare loopback socket driven
// with sendto/recvfrom (or sendmmsg/recvmmsg), no runtime and no framing.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace zor::bench {

// A blocking UDP socket bound to 127.0.0.1 on a free port, with both
// buffers asked for `buffer` bytes.
inline int plain_udp_socket(uint32_t buffer) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int v = static_cast<int>(buffer);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return fd;
}

// The address `fd` is bound to.
inline sockaddr_in bound_addr(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

}  // namespace zor::bench
