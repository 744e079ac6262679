#include "mesh/dispatch/handler_arms.h"

#include <algorithm>
#include <vector>

#include "mesh/dispatch/arm_context.h"
#include "mesh/dispatch/sender.h"
#include "mesh/inbound.h"
#include "mesh/lifecycle.h"
#include "mesh/peer_identity.h"

namespace zor::mesh {
namespace {

// The common frame: `deliver(handler*, events, sender)` runs under the
// slot's read lock with a registered handler and a non-zero sender.
template <class T, class Deliver>
Admission with_slot(InboundSessionHandler& session, const InboundPacket& packet,
                    HandlerSlot<T> HandlerSlots::*slot, Deliver&& deliver) {
    const ArmContext* arms = session.parts().arms.get();
    if (!arms || !arms->slots) {
        session.inbound().counters->count(InboundDrop::KindWithoutHandler);
        return Admission::Taken;
    }
    const std::vector<Bytes> events = split_event_batch(packet.payload, packet.header.event_count);
    if (events.empty()) return Admission::Taken;
    const uint64_t sender = session.parts().peer_node_id;
    (arms->slots.get()->*slot).with([&](T* handler) {
        if (!handler || sender == 0) {
            arms->slots->counters.count(ArmEvent::NoHandler, events.size());
            return;
        }
        deliver(*arms, *handler, events, sender);
    });
    return Admission::Taken;
}

}  // namespace

std::optional<ChunkHash> decode_transfer_request(std::span<const uint8_t> event) {
    // The variant index: LEB128, at most 5 bytes, the fifth below 16 (it
    // fits 32 bits).
    uint32_t variant = 0;
    size_t pos = 0;
    for (;; ++pos) {
        if (pos == event.size() || pos == 5) return std::nullopt;
        const uint8_t b = event[pos];
        if (pos == 4 && b >= 16) return std::nullopt;
        variant |= static_cast<uint32_t>(b & 0x7F) << (7 * pos);
        if (!(b & 0x80)) break;
    }
    ++pos;
    if (variant != 0 || event.size() - pos < 32) return std::nullopt;
    ChunkHash hash;
    std::copy_n(event.begin() + static_cast<std::ptrdiff_t>(pos), 32, hash.begin());
    return hash;
}

Admission handle_replication_packet(InboundSessionHandler& session, const InboundPacket& packet,
                                    wire::ReliabilityMode&, bool) {
    return with_slot(session, packet, &HandlerSlots::replication,
                     [](const ArmContext& arms, ReplicationHandler& h, const std::vector<Bytes>& events,
                        uint64_t sender) {
                         for (const Bytes& e : events) {
                             auto record = decode_replication_record(e.span(), sender);
                             if (!record) {
                                 arms.slots->counters.count(ArmEvent::ReplicationRefused);
                                 continue;
                             }
                             const ReplicationChannelId channel = record->channel_id;
                             h.handle_replication_record(channel, std::move(*record));
                         }
                     });
}

Admission handle_peer_packet(InboundSessionHandler& session, const InboundPacket& packet, wire::ReliabilityMode&,
                             bool) {
    return with_slot(session, packet, &HandlerSlots::peer,
                     [](const ArmContext&, PeerMessageHandler& h, const std::vector<Bytes>& events, uint64_t sender) {
                         for (const Bytes& e : events) h.handle_peer_message(sender, e);
                     });
}

Admission handle_entity_packet(InboundSessionHandler& session, const InboundPacket& packet, wire::ReliabilityMode&,
                               bool) {
    return with_slot(session, packet, &HandlerSlots::entity,
                     [](const ArmContext& arms, EntityMessageHandler& h, const std::vector<Bytes>& events,
                        uint64_t sender) {
                         const std::optional<identity::EntityId> entity =
                             arms.identities ? arms.identities->entities.get(sender) : std::nullopt;
                         if (!entity) {
                             arms.slots->counters.count(ArmEvent::EntityUnknownSender, events.size());
                             return;
                         }
                         for (const Bytes& e : events) h.handle_entity_message(*entity, e);
                     });
}

Admission handle_transfer_control_packet(InboundSessionHandler& session, const InboundPacket& packet,
                                         wire::ReliabilityMode&, bool) {
    return with_slot(
        session, packet, &HandlerSlots::transfer,
        [](const ArmContext& arms, TransferRegistration& reg, const std::vector<Bytes>& events, uint64_t sender) {
            ArmCounters& counters = arms.slots->counters;
            for (const Bytes& e : events) {
                const std::optional<ChunkHash> hash = decode_transfer_request(e.span());
                if (!hash) {
                    counters.count(ArmEvent::TransferMalformed);
                    continue;
                }
                const std::shared_ptr<TransferServer> server = reg.server.lock();
                if (!server || !arms.lifecycle || arms.lifecycle->scope().is_closed()) {
                    counters.count(ArmEvent::TransferNoServer);
                    continue;
                }
                // Runs on its own; the receive path does not wait for it.
                (void)arms.lifecycle->scope().spawn(server->transfer_request_task(sender, *hash));
                counters.count(ArmEvent::TransferSpawned);
            }
        });
}

}  // namespace zor::mesh
