#include "net/relay.h"

#include <algorithm>
#include <thread>

#include "base/endian.h"

namespace zor::net {

RelayFrame encode_relay_frame(uint32_t relay_id, std::span<const uint8_t> payload) {
  RelayFrame f(RELAY_FRAME_HEADER_LEN + payload.size());
  f[0] = RELAY_FRAME_KIND;
  store_be(f.data() + 1, relay_id);
  std::copy(payload.begin(), payload.end(), f.begin() + RELAY_FRAME_HEADER_LEN);
  return f;
}

std::optional<DecodedRelayFrame> decode_relay_frame(const Bytes& frame) {
  if (frame.size() < RELAY_FRAME_HEADER_LEN || frame[0] != RELAY_FRAME_KIND) return std::nullopt;
  const uint32_t id = load_be<uint32_t>(frame.data() + 1);
  return DecodedRelayFrame{id, frame.slice(RELAY_FRAME_HEADER_LEN)};
}

RelayTunnels::RelayTunnels() : map_(ShardedMap<int, int>::shards_for_this_machine()) {}

std::optional<RelayTunnelSender> RelayTunnels::relay_tunnel_for(const SocketAddr& relay) const {
  if (tunnel_count_.load(std::memory_order_acquire) == 0) return std::nullopt;
  return map_.read(relay, [](const RelayTunnelSender& s) { return s; });
}

RelayTunnelReceiver RelayTunnels::register_tunnel(const SocketAddr& relay, size_t capacity) {
  auto [tx, rx] = rt::mpsc::bounded<RelayFrame>(std::max<size_t>(capacity, 1));
  std::optional<RelayTunnelSender> replaced;
  map_.entry(relay, [&](auto& e) {
    if (e.occupied()) {
      replaced.emplace(std::move(e.get()));
      e.get() = std::move(tx);
    } else {
      e.insert(std::move(tx));
      tunnel_count_.fetch_add(1, std::memory_order_acq_rel);
    }
  });
  return std::move(rx);
}

bool RelayTunnels::remove_tunnel(const SocketAddr& relay) {
  auto removed = map_.entry(relay, [&](auto& e) {
    auto v = e.remove();
    if (v) tunnel_count_.fetch_sub(1, std::memory_order_acq_rel);
    return v;
  });
  return removed.has_value();
}

}  // namespace zor::net
