// SocketAddr: an IPv4 or IPv6 address with a port, the one address value of
// the system. Configurations, handshake pacing, peer addresses, routing
// tables and the UDP transport all carry this type; socket code converts it
// at the system call (`to_sockaddr`/`from_sockaddr` here,
// `net/udp_endpoint.h` for Asio sockets).
//
// Shape: the address in network byte order (an IPv4 address uses the first 4
// bytes, the other 12 stay zero), the port, and for IPv6 the scope id and
// flow information (both 0 for IPv4). Equality and the hash cover every
// field, so two addresses are equal exactly when a socket would see the
// same peer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace zor {

struct SocketAddr {
  bool is_v6 = false;
  std::array<uint8_t, 16> ip{};
  uint16_t port = 0;
  uint32_t scope_id = 0;  // IPv6 only
  uint32_t flowinfo = 0;  // IPv6 only, as the socket reports it (network order)

  // "1.2.3.4:5" or "[::1]:5" (an IPv6 address may carry "%scope": an
  // interface name for a link-local address, else a number); nullopt when
  // the text is not such an address.
  static std::optional<SocketAddr> parse(std::string_view text);
  static SocketAddr v4(std::array<uint8_t, 4> octets, uint16_t port);
  static SocketAddr v6(const std::array<uint8_t, 16>& bytes, uint16_t port, uint32_t scope_id = 0);

  // "192.0.2.7:9000", "[::1]:9000", "[fe80::1%2]:9000".
  std::string to_string() const;
  // The form signed records carry, the same on every host: IPv6 strictly as
  // RFC 5952 (lowercase, the longest run of two or more zero groups as "::",
  // the first on a tie; only an IPv4-mapped address ends in dotted IPv4) and
  // the scope id as a decimal number, never an interface name.
  std::string to_wire_string() const;
  uint64_t hash() const noexcept;

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

struct SocketAddrHash {
  size_t operator()(const SocketAddr& a) const noexcept { return static_cast<size_t>(a.hash()); }
};

// The kernel's form: fills `out` and returns the length to pass with it.
uint32_t to_sockaddr(const SocketAddr& a, sockaddr_storage& out) noexcept;
// From what recvfrom/getsockname wrote; nullopt for a family other than
// AF_INET/AF_INET6 or a length too short for its family.
std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, uint32_t len) noexcept;

}  // namespace zor
