#include "net/peer_addr.h"

namespace zor::net {

std::string PeerAddr::display() const {
  if (const auto* a = udp_addr()) return a->to_string();
  const auto& r = std::get<RelayedPeer>(v_);
  return "relay:" + r.relay.to_string() + "#" + std::to_string(r.relay_id);
}

uint64_t PeerAddr::hash() const noexcept {
  if (const auto* a = udp_addr()) return a->hash();
  const auto& r = std::get<RelayedPeer>(v_);
  // Distinct from the plain endpoint's hash by the odd multiplier and the id.
  return r.relay.hash() * 0x9E3779B97F4A7C15ull ^ (uint64_t{r.relay_id} + 1);
}

bool operator==(const PeerAddr& a, const PeerAddr& b) noexcept {
  if (a.v_.index() != b.v_.index()) return false;
  if (const auto* x = a.udp_addr()) return *x == *b.udp_addr();
  const auto& x = std::get<RelayedPeer>(a.v_);
  const auto& y = std::get<RelayedPeer>(b.v_);
  return x.relay_id == y.relay_id && x.relay == y.relay;
}

}  // namespace zor::net
