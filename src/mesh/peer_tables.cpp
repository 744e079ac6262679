#include "mesh/peer_tables.h"

namespace zor::mesh {

std::optional<FreshPeerPayload> fresh_peer_entry(const TimedPeerTable& table, uint64_t node_id, uint64_t now_ns) {
    const uint64_t max_age = table.max_age.as_nanos_saturating();
    return table.entries
        .read(node_id,
              [&](const TimedPeerEntry& e) -> std::optional<FreshPeerPayload> {
                  if (e.state != 1 || !e.valid) return std::nullopt;
                  const uint64_t age = now_ns > e.updated_ns ? now_ns - e.updated_ns : 0;
                  if (age > max_age) return std::nullopt;
                  return FreshPeerPayload{e.value, e.addr, e.extra};
              })
        .value_or(std::nullopt);
}

}  // namespace zor::mesh
