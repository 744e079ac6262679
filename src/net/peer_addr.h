// PeerAddr: where a mesh datagram goes. Either a plain UDP endpoint, or a
// far peer reached through a relay node, named by the relay's socket
// address and the peer's 32-bit id at that relay. A small value type,
// copied freely; equality and hashing cover the variant and every field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "base/socket_addr.h"

namespace zor::net {

struct RelayedPeer {
  SocketAddr relay;
  uint32_t relay_id = 0;
};

class PeerAddr {
 public:
  PeerAddr() = default;  // Udp with the unspecified IPv4 address, port 0
  static PeerAddr udp(const SocketAddr& a) { return PeerAddr(a); }
  static PeerAddr relayed(const SocketAddr& relay, uint32_t relay_id) { return PeerAddr(RelayedPeer{relay, relay_id}); }

  bool is_udp() const noexcept { return v_.index() == 0; }
  bool is_relayed() const noexcept { return v_.index() == 1; }
  // Null for the other variant.
  const SocketAddr* udp_addr() const noexcept { return std::get_if<SocketAddr>(&v_); }
  const RelayedPeer* relayed_peer() const noexcept { return std::get_if<RelayedPeer>(&v_); }

  // The socket address in its usual text form, or "relay:{relay}#{relay_id}".
  std::string display() const;
  uint64_t hash() const noexcept;

  friend bool operator==(const PeerAddr& a, const PeerAddr& b) noexcept;

 private:
  explicit PeerAddr(const SocketAddr& a) : v_(a) {}
  explicit PeerAddr(const RelayedPeer& r) : v_(r) {}
  std::variant<SocketAddr, RelayedPeer> v_;
};

struct PeerAddrHash {
  size_t operator()(const PeerAddr& a) const noexcept { return static_cast<size_t>(a.hash()); }
};

}  // namespace zor::net
