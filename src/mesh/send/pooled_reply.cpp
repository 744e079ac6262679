#include "mesh/send/pooled_reply.h"

#include <algorithm>

#include "mesh/send/direct_send.h"
#include "mesh/send/pooled_sender.h"
#include "net/peer_session.h"
#include "wire/builder.h"
#include "wire/pool.h"

namespace zor::mesh {

std::optional<ReplyTarget> reply_target(const ReplyContext& ctx, uint64_t node_id) {
    std::optional<SessionEntry> entry = ctx.peers->entry(node_id);
    if (!entry || !entry->session) return std::nullopt;
    if (ctx.peers->partitioned.contains(entry->addr)) return std::nullopt;
    const SocketAddr* direct = entry->addr.udp_addr();
    if (direct && ctx.blocked && ctx.blocked->contains(*direct)) return std::nullopt;
    return ReplyTarget{node_id, std::move(*entry)};
}

uint32_t pooled_reply_credit(size_t payload_len) noexcept {
    const uint64_t len = payload_len;
    const uint64_t total = len > UINT32_MAX ? UINT64_MAX : len + kSubprotocolOverhead;
    return static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
}

namespace {

bool spawn_reply(const ReplyContext& ctx, const ReplyTarget& target, Bytes payload, uint16_t subprotocol,
                 uint32_t credit, uint64_t stream_id) {
    const SessionEntry& entry = target.entry;
    if (!ctx.pooled || !entry.session) return false;
    net::PeerSession& session = *entry.session;
    // The guard gives the charge and the sequence number back unless the
    // pooled sender disarms it once the datagram went out.
    net::StreamCreditGuard guard = session.record_stream_send(stream_id, credit);
    Bytes datagram;
    {
        wire::PooledBuilder builder = session.pool().acquire();
        const Bytes events[1] = {std::move(payload)};
        auto packet = builder->build_subprotocol(stream_id, guard.sequence(), events, 0, subprotocol);
        if (!packet) return false;
        datagram = std::move(*packet);
    }
    if (entry.kind == PeerPathKind::Routed) {
        datagram = with_routing_header(ctx.routing_value, target.node_id, datagram);
    }
    ctx.pooled->enqueue_datagram(std::move(datagram), entry.addr, std::move(guard));
    return true;
}

}  // namespace

bool spawn_pooled_reply(const ReplyContext& ctx, const ReplyTarget& target, Bytes payload, uint16_t subprotocol) {
    const uint32_t credit = pooled_reply_credit(payload.size());
    return spawn_reply(ctx, target, std::move(payload), subprotocol, credit, subprotocol);
}

bool spawn_uncharged_reply(const ReplyContext& ctx, const ReplyTarget& target, Bytes payload, uint16_t subprotocol) {
    return spawn_reply(ctx, target, std::move(payload), subprotocol, 0, subprotocol);
}

bool reply_to_node(const ReplyContext& ctx, uint64_t node_id, Bytes payload, uint16_t subprotocol) {
    const std::optional<ReplyTarget> target = reply_target(ctx, node_id);
    if (!target) return false;
    return spawn_pooled_reply(ctx, *target, std::move(payload), subprotocol);
}

bool reply_to_node_on_stream(const ReplyContext& ctx, uint64_t node_id, Bytes payload, uint16_t subprotocol,
                             uint64_t stream_id) {
    const std::optional<ReplyTarget> target = reply_target(ctx, node_id);
    if (!target) return false;
    const uint32_t credit = pooled_reply_credit(payload.size());
    return spawn_reply(ctx, *target, std::move(payload), subprotocol, credit, stream_id);
}

}  // namespace zor::mesh
