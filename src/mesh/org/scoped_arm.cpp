#include "mesh/org/scoped_arm.h"

#include <vector>

#include "base/duration.h"
#include "mesh/dispatch/announce.h"
#include "mesh/dispatch/sender.h"
#include "mesh/inbound.h"
#include "mesh/lifecycle.h"
#include "mesh/org/accept.h"
#include "mesh/org/scoped_replay.h"
#include "mesh/org_state.h"
#include "mesh/send/direct_send.h"
#include "mesh/peer_table.h"

namespace zor::mesh {

rt::Task<void> forward_org_scoped_announcement(SendContext send,
                                               std::shared_ptr<ShardedMap<SocketAddr, uint8_t, SocketAddrHash>> blocked,
                                               Bytes event, uint64_t sender) {
    std::vector<uint64_t> targets;
    send.peers->sessions.for_each([&](const uint64_t& id, const SessionEntry& e) {
        if (id == sender) return;
        if (const SocketAddr* udp = e.addr.udp_addr(); udp && blocked && blocked->contains(*udp)) return;
        targets.push_back(id);
    });
    for (const uint64_t id : targets) {
        auto one = send_subprotocol_to_session(send, id, SUBPROTOCOL_ORG_SCOPED_ANNOUNCE, event);
        (void)co_await std::move(one);
    }
}

Admission handle_org_scoped_announce(InboundSessionHandler& session, const InboundPacket& packet,
                                     wire::ReliabilityMode&, bool) {
    const auto& parts = session.parts();
    if (!parts.org || !parts.announce) {
        session.inbound().counters->count(InboundDrop::KindWithoutHandler);
        return Admission::Taken;
    }
    OrgState& org = *parts.org;
    const auto& intake = *parts.announce;
    const uint64_t sender = parts.peer_node_id;
    const uint64_t now = wall_nanos() / 1'000'000'000;
    for (const Bytes& event : split_event_batch(packet.payload, packet.header.event_count)) {
        ScopedEventOutcome out;
        const auto drop = check_scoped_event(event.span(), sender, now, *org.scoped_replay, out);
        if (drop != ScopedEventDrop::None) {
            org.scoped_drops[static_cast<std::size_t>(drop)].fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (out.forward) {
            (void)intake.lifecycle->scope().spawn(forward_org_scoped_announcement(
                intake.send, intake.blocked, Bytes::copy_from(std::span<const uint8_t>(*out.forward)), sender));
        }
        if (out.open && accept_org_scoped_announcement(org, *out.open, now)) org.scoped_replay->remove(out.key);
    }
    return Admission::Taken;
}

}  // namespace zor::mesh
