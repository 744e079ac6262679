// Socket addresses of UDP peers: the Asio endpoint type, with the exact
// equality, hash and text form this layer uses everywhere.
//
// Equality is over family, address and port, and for IPv6 also the flow
// information and scope id (Asio's own operator== ignores the flow
// information).
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zor::net {

using SocketAddr = boost::asio::ip::udp::endpoint;

bool same_socket_addr(const SocketAddr& a, const SocketAddr& b) noexcept;
uint64_t hash_socket_addr(const SocketAddr& a) noexcept;
uint32_t ipv6_flowinfo(const SocketAddr& a) noexcept;

struct SocketAddrHash {
  size_t operator()(const SocketAddr& a) const noexcept { return static_cast<size_t>(hash_socket_addr(a)); }
};
struct SocketAddrEq {
  bool operator()(const SocketAddr& a, const SocketAddr& b) const noexcept { return same_socket_addr(a, b); }
};

// "192.0.2.7:9000", "[::1]:9000", "[fe80::1%2]:9000".
std::string format_socket_addr(const SocketAddr& a);

}  // namespace zor::net
