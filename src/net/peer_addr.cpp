#include "net/peer_addr.h"

namespace zor::net {

std::string PeerAddr::display() const {
  if (const auto* a = udp_addr()) return format_socket_addr(*a);
  const auto& r = std::get<RelayedPeer>(v_);
  return "relay:" + format_socket_addr(r.relay) + "#" + std::to_string(r.relay_id);
}

uint64_t PeerAddr::hash() const noexcept {
  if (const auto* a = udp_addr()) return hash_socket_addr(*a);
  const auto& r = std::get<RelayedPeer>(v_);
  // Distinct from the plain endpoint's hash by the odd multiplier and the id.
  return hash_socket_addr(r.relay) * 0x9E3779B97F4A7C15ull ^ (uint64_t{r.relay_id} + 1);
}

bool operator==(const PeerAddr& a, const PeerAddr& b) noexcept {
  if (a.v_.index() != b.v_.index()) return false;
  if (const auto* x = a.udp_addr()) return same_socket_addr(*x, *b.udp_addr());
  const auto& x = std::get<RelayedPeer>(a.v_);
  const auto& y = std::get<RelayedPeer>(b.v_);
  return x.relay_id == y.relay_id && same_socket_addr(x.relay, y.relay);
}

}  // namespace zor::net
