#include "mesh/dispatch/migration.h"

#include <deque>
#include <iterator>
#include <vector>

#include "mesh/dispatch/arm_context.h"
#include "mesh/dispatch/handler_slots.h"
#include "mesh/dispatch/sender.h"
#include "mesh/inbound.h"

namespace zor::mesh {
namespace {

// One migration message to `node`, counted by its outcome.
void send_migration(const ArmContext& arms, uint64_t node, Bytes bytes) {
    ArmCounters& counters = arms.slots->counters;
    const std::optional<ReplyTarget> target = reply_target(arms.replies, node);
    if (!target) {
        counters.count(ArmEvent::ReplyNoRoute);
        return;
    }
    if (!spawn_pooled_reply(arms.replies, *target, std::move(bytes), SUBPROTOCOL_MIGRATION)) {
        counters.count(ArmEvent::ReplyUnbuildable);
        return;
    }
    counters.count(ArmEvent::RepliesQueued);
}

void deliver_event(const ArmContext& arms, MigrationSubprotocolHandler& handler, const Bytes& event,
                   uint64_t sender) {
    ArmCounters& counters = arms.slots->counters;
    auto answered = handler.handle_message(event.span(), sender);
    if (!answered) {
        counters.count(ArmEvent::MigrationRefusedByHandler);
        return;
    }
    std::deque<OutboundMigration> queue(std::make_move_iterator(answered->begin()),
                                        std::make_move_iterator(answered->end()));
    size_t local = 0;
    while (!queue.empty()) {
        OutboundMigration next = std::move(queue.front());
        queue.pop_front();
        if (next.bytes.empty()) return;
        if (next.destination != arms.local_node_id) {
            send_migration(arms, next.destination, std::move(next.bytes));
            continue;
        }
        if (++local > kMaxLocalMigrationDeliveries) {
            counters.count(ArmEvent::MigrationLocalLimit, 1 + queue.size());
            return;
        }
        auto more = handler.handle_message(next.bytes.span(), arms.local_node_id);
        if (!more) {
            counters.count(ArmEvent::MigrationRefusedByHandler);
            continue;
        }
        for (OutboundMigration& m : *more) queue.push_back(std::move(m));
    }
}

void refuse_event(const ArmContext& arms, const Bytes& event, uint64_t sender) {
    ArmCounters& counters = arms.slots->counters;
    auto message = MigrationMessage::decode(event.span());
    if (!message) {
        counters.count(ArmEvent::MigrationUndecodable);
        return;
    }
    const uint8_t type = message->type();
    if (type != 0 && type != 1) {  // TakeSnapshot, SnapshotReady
        counters.count(ArmEvent::MigrationIgnored);
        return;
    }
    const MigrationMessage refusal{
        MigrationFailed{message->daemon_origin(), MigrationFailureReason{MigrationFailureReason::Code::ComputeNotSupported}}};
    auto bytes = refusal.encode();
    if (!bytes) {
        counters.count(ArmEvent::ReplyUnbuildable);
        return;
    }
    send_migration(arms, sender, std::move(*bytes));
}

}  // namespace

Admission handle_migration_packet(InboundSessionHandler& session, const InboundPacket& packet,
                                  wire::ReliabilityMode&, bool) {
    const ArmContext* arms = session.parts().arms.get();
    if (!arms || !arms->slots) {
        session.inbound().counters->count(InboundDrop::KindWithoutHandler);
        return Admission::Taken;
    }
    const std::vector<Bytes> events = split_event_batch(packet.payload, packet.header.event_count);
    if (events.empty()) return Admission::Taken;
    const uint64_t sender = session.parts().peer_node_id;
    arms->slots->migration.with([&](MigrationSubprotocolHandler* handler) {
        for (const Bytes& e : events) {
            if (handler) {
                deliver_event(*arms, *handler, e, sender);
            } else {
                refuse_event(*arms, e, sender);
            }
        }
    });
    return Admission::Taken;
}

}  // namespace zor::mesh
