#include "mesh/send/direct_send.h"

#include "mesh/streams/route_plan.h"

#include <algorithm>
#include <optional>

#include "base/duration.h"
#include "base/endian.h"
#include "net/peer_session.h"
#include "wire/builder.h"
#include "wire/header.h"
#include "wire/pool.h"

namespace zor::mesh {

using bus::AdapterError;

namespace {

AdapterError unknown_peer() { return AdapterError::connection("unknown peer"); }

bool charged_subprotocol(uint16_t id) noexcept {
  switch (id) {
    case 0x0400: case 0x0401: case 0x0500: case 0x0600: case 0x0700: case 0x0701: case 0x0702:
    case 0x0800: case 0x0801: case 0x0900: case 0x0A00: case 0x0C00: case 0x0C01: case 0x0C04:
    case 0x0D00: case 0x0D01: case 0x0E00: case 0x0F00: case 0x1000: case 0x1100:
      return true;
    default:
      return false;
  }
}

// The datagram for a packet: the packet itself, or the routing header and
// the packet in a new buffer for a routed session.
Bytes framed_for(const SessionEntry& e, const SendContext& ctx, uint64_t node_id, Bytes packet) {
  if (e.kind != PeerPathKind::Routed) return packet;
  return with_routing_header(ctx.routing_value, node_id, packet);
}

}  // namespace

uint32_t subprotocol_credit(uint16_t subprotocol, size_t payload_len) noexcept {
  if (!charged_subprotocol(subprotocol)) return 0;
  const uint64_t len = payload_len;
  const uint64_t total = len > UINT32_MAX ? UINT64_MAX : len + kSubprotocolOverhead;
  return static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
}

Bytes with_routing_header(uint32_t source, uint64_t destination, const Bytes& packet) {
  return streams::prepend_routing_header(streams::originated_routing_header(source, destination), packet);
}

rt::Task<Result<void, AdapterError>> send_subprotocol_to_session(SendContext ctx, uint64_t node_id,
                                                                uint16_t subprotocol, Bytes payload) {
  std::optional<SessionEntry> entry = ctx.peers->entry(node_id);
  if (!entry || !entry->session) co_return Err(unknown_peer());
  if (ctx.is_partitioned(entry->addr)) co_return Result<void, AdapterError>{};

  const std::shared_ptr<net::PeerSession> session = entry->session;
  const uint32_t credit = subprotocol_credit(subprotocol, payload.size());
  net::StreamCreditGuard guard = session->record_stream_send(subprotocol, credit);
  Bytes datagram;
  {
    wire::PooledBuilder builder = session->pool().acquire();
    const Bytes events[1] = {std::move(payload)};
    auto packet = builder->build_subprotocol(subprotocol, guard.sequence(), events, 0, subprotocol);
    // A refused packet was never numbered on the wire: the guard gives the
    // charge and the sequence number back.
    if (!packet) co_return Err(AdapterError::serialization(packet.error().display()));
    datagram = framed_for(*entry, ctx, node_id, std::move(*packet));
  }
  auto sent = co_await ctx.sender.send_datagram(entry->addr, std::move(datagram));
  if (!sent) co_return Err(AdapterError::connection(sent.error().display()));
  guard.disarm();
  session->last_activity_ns.store(coarse_now_nanos(), std::memory_order_relaxed);
  co_return Result<void, AdapterError>{};
}

rt::Task<Result<void, AdapterError>> send_subprotocol(SendContext ctx, SocketAddr peer, uint16_t subprotocol,
                                                     Bytes payload) {
  const std::optional<uint64_t> node_id = ctx.peers->node_at(net::PeerAddr::udp(peer));
  if (!node_id) co_return Err(unknown_peer());
  co_return co_await send_subprotocol_to_session(std::move(ctx), *node_id, subprotocol, std::move(payload));
}

rt::Task<Result<void, AdapterError>> push_to(SendContext ctx, SocketAddr peer, EventBatch batch) {
  for (const Bytes& e : batch.events) {
    if (e.size() > wire::MAX_EVENT_LEN) {
      co_return Err(AdapterError::serialization(
          wire::PacketError{wire::PacketError::Kind::EventTooLarge, e.size()}.display()));
    }
  }
  const std::optional<uint64_t> node_id = ctx.peers->node_at(net::PeerAddr::udp(peer));
  if (!node_id) co_return Err(unknown_peer());
  std::optional<SessionEntry> entry = ctx.peers->entry(*node_id);
  if (!entry || !entry->session) co_return Err(unknown_peer());
  if (ctx.is_partitioned(entry->addr)) co_return Result<void, AdapterError>{};

  const std::shared_ptr<net::PeerSession> session = entry->session;
  const uint64_t stream_id = batch.shard_id;
  const std::shared_ptr<net::StreamState> stream = session->stream_state(stream_id);
  const uint8_t flags = stream->reliable() ? wire::FLAG_RELIABLE : 0;
  wire::PooledBuilder builder = session->pool().acquire();

  std::vector<Bytes> pending;
  pending.reserve(64);
  size_t running = 0;
  for (size_t k = 0, n = batch.events.size(); k <= n; ++k) {
    const size_t size = k < n ? batch.events[k].size() + wire::LENGTH_PREFIX_LEN : 0;
    if (!pending.empty() && (k == n || running + size > wire::MAX_PAYLOAD_LEN)) {
      // The sequence number is taken when the packet is built; a packet
      // that fails keeps it used.
      const uint64_t sequence = stream->next_sequence();
      auto packet = builder->build(stream_id, sequence, pending, flags);
      if (!packet) co_return Err(AdapterError::serialization(packet.error().display()));
      Bytes datagram = framed_for(*entry, ctx, *node_id, std::move(*packet));
      auto sent = co_await ctx.sender.send_datagram(entry->addr, std::move(datagram));
      if (!sent) co_return Err(AdapterError::connection(sent.error().display()));
      pending.clear();
      running = 0;
    }
    if (k == n) break;
    pending.push_back(batch.events[k]);
    running += size;
  }
  builder.reset();
  session->last_activity_ns.store(coarse_now_nanos(), std::memory_order_relaxed);
  co_return Result<void, AdapterError>{};
}

}  // namespace zor::mesh
