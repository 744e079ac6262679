#include "mesh/membership/membership_arm.h"

#include <type_traits>
#include <variant>

#include "base/duration.h"
#include "capability/tag.h"
#include "channel/membership.h"
#include "mesh/capability/capability_index.h"
#include "mesh/channels.h"
#include "mesh/dispatch/arm_context.h"
#include "mesh/dispatch/sender.h"
#include "mesh/inbound.h"
#include "mesh/membership/publisher.h"
#include "mesh/membership/request.h"
#include "net/peer_session.h"

namespace zor::mesh {
namespace {

PeerFacts facts_of(const ArmContext& arms) {
    PeerFacts f;
    f.session_of = [peers = arms.replies.peers](uint64_t node) -> std::optional<uint64_t> {
        if (!peers) return std::nullopt;
        std::optional<SessionEntry> e = peers->entry(node);
        if (!e || !e->session) return std::nullopt;
        return e->session->session_id();
    };
    f.capabilities_of = [index = arms.capabilities](uint64_t node) {
        capability::CapabilitySet set;
        if (!index) return set;
        if (auto texts = index->node_tags(node)) {
            for (const auto& t : *texts)
                if (auto tag = capability::Tag::parse(t)) set.tags.insert(std::move(*tag));
        }
        return set;
    };
    return f;
}

}  // namespace

Admission handle_membership_packet(InboundSessionHandler& session, const InboundPacket& packet,
                                   wire::ReliabilityMode&, bool) {
    const std::shared_ptr<Channels>& channels = session.parts().channels;
    if (!channels) {
        session.inbound().counters->count(InboundDrop::KindWithoutHandler);
        return Admission::Taken;
    }
    const uint64_t sender = session.parts().peer_node_id;
    MembershipCounters& counters = *channels->membership_counters;
    const ArmContext* arms = session.parts().arms.get();
    std::optional<PeerFacts> facts;  // made at the first request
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
                    if (!arms || !arms->identities) {
                        counters.count(MembershipDrop::NotPublishing);
                        return;
                    }
                    if constexpr (std::is_same_v<M, channel::MembershipSubscribe>) {
                        if (!facts) facts = facts_of(*arms);
                        const MembershipVerdict v =
                            decide_subscribe(*channels, *arms->identities, *facts, sender, m, monotonic_nanos());
                        send_membership_ack(arms->replies, sender, m.nonce, v.accepted, v.reason);
                    } else {
                        handle_unsubscribe(*channels, sender, m);
                        send_membership_ack(arms->replies, sender, m.nonce, true, std::nullopt);
                    }
                }
            },
            msg->get());
    }
    return Admission::Taken;
}

}  // namespace zor::mesh
