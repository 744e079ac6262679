#include "mesh/membership/membership_arm.h"

#include <type_traits>
#include <variant>

#include "channel/membership.h"
#include "mesh/channels.h"
#include "mesh/dispatch/sender.h"
#include "mesh/inbound.h"
#include "mesh/membership/request.h"

namespace zor::mesh {

Admission handle_membership_packet(InboundSessionHandler& session, const InboundPacket& packet,
                                   wire::ReliabilityMode&, bool) {
    const std::shared_ptr<Channels>& channels = session.parts().channels;
    if (!channels) {
        session.inbound().counters->count(InboundDrop::KindWithoutHandler);
        return Admission::Taken;
    }
    const uint64_t sender = session.parts().peer_node_id;
    MembershipCounters& counters = *channels->membership_counters;
    for (const Bytes& e : split_event_batch(packet.payload, packet.header.event_count)) {
        auto msg = channel::MembershipMessage::decode(e.span());
        if (!msg) {
            counters.count(MembershipDrop::Undecodable);
            continue;
        }
        std::visit(
            [&](const auto& m) {
                using M = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<M, channel::MembershipAck>) {
                    if (!deliver_membership_ack(*channels->pending_membership_acks, sender, m)) {
                        counters.count(MembershipDrop::AckUnmatched);
                    }
                } else {
                    counters.count(MembershipDrop::NotPublishing);
                }
            },
            msg->get());
    }
    return Admission::Taken;
}

}  // namespace zor::mesh
