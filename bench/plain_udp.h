// The reference side of the UDP benchmarks: a bare loopback socket driven
// with sendto/recvfrom, no runtime and no framing.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace zor::bench {

// A UDP socket bound to 127.0.0.1 on a free port, with both buffers asked
// for `buffer` bytes.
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

}  // namespace zor::bench
