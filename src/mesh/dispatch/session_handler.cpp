#include "mesh/dispatch/session_handler.h"
#include "base/saturating.h"

#include <algorithm>
#include <limits>

#include "base/duration.h"
#include "mesh/dispatch/announce.h"
#include "mesh/dispatch/dispatch.h"
#include "mesh/connect/traversal_arms.h"
#include "mesh/subnet/admission_arm.h"
#include "mesh/subnet_state.h"
#include "mesh/dispatch/arm_context.h"
#include "mesh/dispatch/handler_arms.h"
#include "mesh/dispatch/migration.h"
#include "mesh/dispatch/sensing_arm.h"
#include "mesh/dispatch/sender.h"
#include "mesh/inbound.h"
#include "mesh/liveness.h"
#include "mesh/membership/membership_arm.h"
#include "mesh/org/scoped_arm.h"
#include "mesh/identity_proof/verifier.h"
#include "mesh/channels.h"
#include "mesh/dispatch/unserved.h"
#include "mesh/peer_identity.h"
#include "mesh/rpc_state.h"
#include "mesh/node.h"
#include "mesh/routing.h"
#include "mesh/session/failure_detector.h"
#include "mesh/streams/control_arms.h"
#include "mesh/streams/receive_gate.h"
#include "mesh/transport.h"
#include "net/peer_session.h"
#include "net/router.h"
#include "net/routing_table.h"

namespace zor::mesh {
namespace {

// Address learning and route refresh happen at most this often per peer
// while its address and session stay the same.
constexpr uint64_t kLearnIntervalNs = 1'000'000'000;

bool is_stream_control(uint16_t kind) {
    return kind >= SUBPROTOCOL_STREAM_ACK && kind <= SUBPROTOCOL_STREAM_ACK_RANGES;
}

// Ascending by kind (find_kind searches it by halves).
constexpr KindRow kKinds[] = {
    {SUBPROTOCOL_NONE, "data", false, handle_data_packet},
    {0x0400, "reserved 0x0400", true, nullptr},
    {0x0401, "reserved 0x0401", true, nullptr},
    {SUBPROTOCOL_MIGRATION, "migration", true, handle_migration_packet},
    {0x0600, "reserved 0x0600", true, nullptr},
    {0x0700, "reserved 0x0700", true, nullptr},
    {0x0701, "reserved 0x0701", true, nullptr},
    {0x0702, "reserved 0x0702", true, nullptr},
    {0x0800, "reserved 0x0800", true, nullptr},
    {0x0801, "reserved 0x0801", true, nullptr},
    {0x0900, "reserved 0x0900", true, nullptr},
    {SUBPROTOCOL_MEMBERSHIP, "membership", true, handle_membership_packet},
    {SUBPROTOCOL_IDENTITY_PROOF, "identity proof", false, handle_identity_proof_packet},
    {SUBPROTOCOL_SUBNET_ADMISSION, "subnet admission", false, handle_subnet_admission_packet},
    {SUBPROTOCOL_STREAM_ACK, "stream ack", true, streams::handle_stream_ack},
    {SUBPROTOCOL_STREAM_NACK, "stream nack", true, streams::handle_stream_nack},
    {SUBPROTOCOL_STREAM_RESET, "stream reset", true, streams::handle_stream_reset},
    {SUBPROTOCOL_STREAM_ACK_RANGES, "stream ack ranges", true, streams::handle_stream_ack_ranges},
    {SUBPROTOCOL_CAPABILITY_ANNOUNCE, "capability announce", true, handle_capability_announce},
    {SUBPROTOCOL_PINGWAVE, "pingwave", true, handle_pingwave},
    {SUBPROTOCOL_SENSING_INTEREST, "sensing interest", false, handle_sensing_control_packet},
    {SUBPROTOCOL_SENSING_DELIVERY, "sensing delivery", false, handle_sensing_attestation_packet},
    {SUBPROTOCOL_ORG_SCOPED_ANNOUNCE, "org-scoped announce", true, handle_org_scoped_announce},
    {SUBPROTOCOL_REFLEX_PROBE, "reflex probe", true, handle_reflex_probe_packet},
    {SUBPROTOCOL_PUNCH, "punch", true, handle_punch_packet},
    {SUBPROTOCOL_REPLICATION, "replication", true, handle_replication_packet},
    {SUBPROTOCOL_PEER_HANDLER, "peer handler", true, handle_peer_packet},
    {SUBPROTOCOL_ENTITY_HANDLER, "entity handler", true, handle_entity_packet},
    {SUBPROTOCOL_TRANSFER_CONTROL, "transfer control", true, handle_transfer_control_packet},
};

constexpr bool kinds_ascending() {
    for (size_t i = 1; i < std::size(kKinds); ++i) {
        if (kKinds[i - 1].kind >= kKinds[i].kind) return false;
    }
    return true;
}
static_assert(kinds_ascending());

bool is_rpc_frame(const Bytes& e) { return !e.empty() && e[0] >= 16 && e[0] <= 22; }

uint64_t load_u64_le(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Delivers a channel's events by the rules for RPC frames: an RPC frame of
// 32 bytes or more names its channel hash at offset 24 and goes only to the
// handler of that channel; a shorter one (24 to 31 bytes) names nothing and
// is dropped; any other event goes to every handler.
void deliver_to_channel(const std::vector<ChannelRegistration>& regs, std::span<const Bytes> events,
                        const wire::ZorHeader& h, uint64_t sender, InboundCounters& counters,
                        const std::shared_ptr<const void>& credit) {
    auto give = [&](const ChannelRegistration& r, const Bytes& e) {
        r.handler->on_channel_event(ChannelEvent{e, h.session_id, r.channel_hash, h.aux_id, sender, credit});
    };
    for (const Bytes& e : events) {
        if (e.size() < 24 || !is_rpc_frame(e)) {
            for (const auto& r : regs) give(r, e);
            continue;
        }
        if (e.size() < 32) {
            counters.count(InboundDrop::ChannelUndelivered);
            continue;
        }
        const uint64_t target = load_u64_le(e.data() + 24);
        const ChannelRegistration* only = nullptr;
        size_t matches = 0;
        for (const auto& r : regs) {
            if (r.channel_hash == target) {
                only = &r;
                ++matches;
            }
        }
        if (matches == 1) {
            give(*only, e);
        } else {
            counters.count(InboundDrop::ChannelUndelivered);
        }
    }
}

}  // namespace

std::span<const KindRow> message_kinds() { return kKinds; }

const KindRow* find_kind(uint16_t kind) {
    auto it = std::lower_bound(std::begin(kKinds), std::end(kKinds), kind,
                               [](const KindRow& r, uint16_t k) { return r.kind < k; });
    return it != std::end(kKinds) && it->kind == kind ? &*it : nullptr;
}

GateVerdict ModeGate::admit(InboundSessionHandler&, const wire::ZorHeader& h, wire::ReliabilityMode& stream, uint64_t,
                            bool) {
    return GateVerdict{wire::on_receive(stream, h.sequence) ? GateVerdict::Outcome::Deliver
                                                            : GateVerdict::Outcome::Reject,
                       0, 0};
}

InboundSessionHandler::InboundSessionHandler(SessionHandlerParts parts)
    : parts_(std::move(parts)), session_id_(parts_.session ? parts_.session->session_id() : 0) {
    if (!parts_.gate) parts_.gate = std::make_shared<ModeGate>();
}

bool InboundSessionHandler::on_packet(const wire::ZorHeader& header, wire::ReliabilityMode& stream, Bytes payload) {
    // A retired session delivers nothing more, however authentic its packets.
    if (parts_.session && !parts_.session->active.load(std::memory_order_acquire)) {
        inbound().counters->count(InboundDrop::RetiredSession);
        return true;
    }
    const InboundPacket packet{header, std::move(payload)};
    const Admission a = dispatch(packet, stream, false);
    if (held_count_ > 0) release_held(header.stream_id, stream);
    return a == Admission::Taken;
}

void InboundSessionHandler::on_authenticated(const wire::ZorHeader&, const net::PeerAddr& source) {
    if (!parts_.liveness) return;
    // Only a plain source is learned: a packet that came through a relay
    // says nothing of where the peer's own UDP address is, and the relay's
    // address is not the peer's.
    const SocketAddr* direct = source.udp_addr();
    if (!direct) return;
    const SocketAddr& from = *direct;
    const uint64_t now = monotonic_nanos();
    // Unchanged source within the interval: nothing to learn.
    if (learned_from_ && *learned_from_ == from && now >= learned_at_ns_ && now - learned_at_ns_ < kLearnIntervalNs) {
        return;
    }
    learned_from_ = from;
    learned_at_ns_ = now;
    const net::PeerAddr addr = net::PeerAddr::udp(from);
    parts_.liveness->refresh(parts_.peer_node_id, addr, session_id_, now);
    if (!parts_.routes) return;
    // A direct route to the peer itself is confirmed by its traffic.
    const uint64_t peer = parts_.peer_node_id;
    parts_.routes->update(peer, [&](std::optional<net::Route>&, std::optional<net::Route>& learned) {
        if (learned && learned->origin == peer && learned->next_hop == addr && learned->hops == 1 &&
            now >= learned->updated_at_ns && now - learned->updated_at_ns >= kLearnIntervalNs) {
            learned->updated_at_ns = now;
        }
    });
}

Admission InboundSessionHandler::dispatch(const InboundPacket& packet, wire::ReliabilityMode& stream, bool held) {
    const wire::ZorHeader& h = packet.header;
    const KindRow* row = find_kind(h.subprotocol);
    if (!row) {
        inbound().counters->count(InboundDrop::KindWithoutHandler);
        return Admission::Taken;
    }
    if (row->gated && !held && h.stream_id != kNoStream && !(h.flags & wire::FLAG_HANDSHAKE)) {
        if (!pass_gate(packet, stream, !is_stream_control(h.subprotocol))) return Admission::Taken;
    }
    // A gated kind's packet of a reliable stream is handed on here (the
    // data arm credits its own packets): its bytes go back as credit.
    const bool credits = row->gated && h.stream_id != kNoStream && !(h.flags & wire::FLAG_HANDSHAKE) &&
                         !is_stream_control(h.subprotocol) && wire::is_reliable(stream);
    Admission a = Admission::Taken;
    if (!row->handler) {
        inbound().counters->count(InboundDrop::KindWithoutHandler);
    } else {
        a = row->handler(*this, packet, stream, held);
    }
    if (credits) gate().credit_now(*this, h.stream_id, packet_cost(packet));
    return a;
}

bool InboundSessionHandler::pass_gate(const InboundPacket& packet, wire::ReliabilityMode& stream, bool counts_as_data) {
    const wire::ZorHeader& h = packet.header;
    const GateVerdict v = parts_.gate->admit(*this, h, stream, packet_cost(packet), counts_as_data);
    switch (v.outcome) {
        case GateVerdict::Outcome::Reject: inbound().counters->count(InboundDrop::GateRejected); return false;
        case GateVerdict::Outcome::Hold: hold(packet, v); return false;
        case GateVerdict::Outcome::Deliver: break;
    }
    // Delivery stays in order: behind packets the stream already holds.
    if (held_count_ > 0) {
        auto it = streams_.find(h.stream_id);
        if (it != streams_.end() && !it->second.packets.empty()) {
            hold(packet, GateVerdict{GateVerdict::Outcome::Hold, session_id_, it->second.epoch});
            return false;
        }
    }
    return true;
}

InboundSessionHandler::HeldStream& InboundSessionHandler::stream_state(uint64_t stream_id) {
    auto [it, fresh] = streams_.try_emplace(stream_id);
    if (fresh) it->second.epoch = next_epoch_++;
    return it->second;
}

uint64_t InboundSessionHandler::stream_epoch(uint64_t stream_id) { return stream_state(stream_id).epoch; }

uint64_t InboundSessionHandler::held_cost_below(uint64_t stream_id, uint64_t position) const {
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return 0;
    uint64_t total = 0;
    for (const auto& [sequence, packet] : it->second.packets) {
        if (sequence >= position) break;
        total = saturating_add(total, saturating_add(packet.payload.size(), kPacketCostOverhead));
    }
    return total;
}

void InboundSessionHandler::reopen_stream(uint64_t stream_id) {
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return;
    held_count_ -= std::min(held_count_, it->second.packets.size());
    it->second = HeldStream{next_epoch_++, {}, 0};
}

void InboundSessionHandler::hold(const InboundPacket& packet, const GateVerdict& verdict) {
    const wire::ZorHeader& h = packet.header;
    auto it = streams_.find(h.stream_id);
    if (verdict.session_id != session_id_ || it == streams_.end() || it->second.epoch != verdict.epoch) {
        inbound().counters->count(InboundDrop::StaleHold);
        // Admitted and gone: its sender is not kept short of the credit.
        gate().credit_now(*this, h.stream_id, packet_cost(packet));
        return;
    }
    HeldStream& s = it->second;
    auto [slot, fresh] = s.packets.insert_or_assign(h.sequence, packet);
    (void)slot;
    s.bytes = saturating_add(s.bytes, packet.payload.size());
    if (fresh) ++held_count_;
}

void InboundSessionHandler::release_held(uint64_t stream_id, wire::ReliabilityMode& stream) {
    while (held_count_ > 0) {
        auto it = streams_.find(stream_id);
        if (it == streams_.end()) return;
        HeldStream& s = it->second;
        const uint64_t position = std::visit([](const auto& m) { return m.next_expected(); }, stream);
        if (s.packets.empty() || s.packets.begin()->first >= position) return;
        InboundPacket packet = std::move(s.packets.begin()->second);
        s.packets.erase(s.packets.begin());
        s.bytes -= std::min<uint64_t>(s.bytes, packet.payload.size());
        --held_count_;
        (void)dispatch(packet, stream, true);
    }
}

Admission handle_data_packet(InboundSessionHandler& session, const InboundPacket& packet,
                             wire::ReliabilityMode& stream, bool held) {
    Inbound& in = session.inbound();
    InboundCounters& counters = *in.counters;
    const wire::ZorHeader& h = packet.header;
    std::vector<Bytes> events = split_event_batch(packet.payload, h.event_count);
    const uint16_t shard = in.shard_of(h.stream_id);

    // Where the events go, in precedence order.
    std::optional<std::vector<ChannelRegistration>> channel = in.channel_handlers->lookup(h.channel_hint);
    const bool blob = !channel && (h.stream_id & kBlobStreamMask) == kBlobStreamValue;
    std::shared_ptr<StreamHandler> stream_handler;
    if (!channel && !blob) stream_handler = in.stream_handlers->get(h.stream_id).value_or(nullptr);
    std::shared_ptr<ShardQueue> queue;
    if (!channel && !blob && !stream_handler) queue = in.queues->shard_queue_entry(shard);

    if (!held) {
        // Room. An unreliable packet that does not fit is dropped, counted
        // (and its bytes credited: nothing will ever take them). A reliable
        // packet is queued past the capacity: its sender is held back by
        // the credit the queue returns only as the events are taken, so
        // what waits is bounded by its window; only when the destination's
        // backlog budget is spent (a sender ignoring its credit) is it
        // refused before anything records it, and resent.
        const bool reliable = wire::is_reliable(stream) || (h.flags & wire::FLAG_RELIABLE);
        const uint64_t bytes = packet.payload.size();
        const bool room = (!queue || queue->has_room(events.size(), bytes, reliable)) &&
                          (!stream_handler || stream_handler->has_room(events.size(), bytes, reliable));
        if (!room) {
            if (reliable) {
                counters.count(InboundDrop::QueueFullNotAdmitted);
                return Admission::NotAdmitted;
            }
            counters.count(InboundDrop::QueueFullDropped);
            counters.queue_full_events.fetch_add(events.size(), std::memory_order_relaxed);
            if (stream_handler) stream_handler->note_dropped(events.size());
            session.gate().credit_now(session, h.stream_id, packet_cost(packet));
            return Admission::Taken;
        }
        if (!session.pass_gate(packet, stream, true)) return Admission::Taken;
    }
    // A reliable stream's credit: returned once the events are let go: at
    // once by most channel handlers and the blob path, by an inbox when the
    // application takes them. A shard queue holds what fits its capacity
    // as its own (credited at once: the receiver can hold it, so a reader
    // that polls only between its sender's batches never wedges it), and
    // returns the credit of events queued past its capacity only when they
    // are taken, so a paused poller holds its senders within the capacity
    // plus one window.
    const bool credits = wire::is_reliable(stream);
    const bool queue_holds = queue && queue->has_room(events.size(), packet.payload.size(), false);
    std::shared_ptr<const void> credit_token;
    if (credits && ((queue && !queue_holds) || stream_handler || channel)) {
        credit_token = session.gate().credit_when_taken(session, h.stream_id, packet_cost(packet));
    } else if (credits && !queue) {
        session.gate().credit_now(session, h.stream_id, packet_cost(packet));
    }

    // The subnet-control stream's events are shown to the fact door and
    // still go on below.
    if (const auto& arms = session.parts().arms; arms && arms->subnet && arms->subnet->control_stream_id &&
                                                 *arms->subnet->control_stream_id == h.stream_id) {
        for (const Bytes& e : events) handle_subnet_control_event(*arms->subnet, e.span());
    }

    // Requests for services nobody serves here are answered, not delivered.
    if (const auto& rpc = session.parts().rpc; rpc && rpc->unserved_hook_set.load(std::memory_order_acquire)) {
        if (auto hook = rpc->unserved_hook.load()) {
            const uint64_t peer = session.parts().peer_node_id;
            const auto& ids = session.parts().peer_identity;
            const bool throttled = ids && ids->peer_backoff && ids->peer_backoff->is_blocked(peer, monotonic_nanos());
            events = answer_unserved_requests(std::move(events), *in.channel_handlers, peer, h.aux_id, throttled,
                                              *rpc->unserved_replies, *hook);
        }
    }

    if (channel) {
        deliver_to_channel(*channel, events, h, session.parts().peer_node_id, counters, credit_token);
    } else if (blob) {
        // No blob-transfer service runs on this node yet.
        counters.count(InboundDrop::BlobWithoutService);
    } else if (stream_handler) {
        for (const Bytes& e : events) {
            stream_handler->on_stream_data(StreamData{e, session.parts().peer_node_id, h.stream_id, credit_token});
        }
    } else {
        queue->push_admitted(h.sequence, events, std::move(credit_token));
        // What the queue holds as its own is credited once it is there.
        if (credits && queue_holds) session.gate().credit_now(session, h.stream_id, packet_cost(packet));
    }
    return Admission::Taken;
}

std::shared_ptr<net::session::SessionHandler> make_session_handler(const MeshNode& node, uint64_t node_id,
                                                                   std::shared_ptr<net::PeerSession> session) {
    SessionHandlerParts parts;
    parts.inbound = node.inbound();
    parts.peer_node_id = node_id;
    parts.session = std::move(session);
    parts.liveness = node.liveness() ? node.liveness()->detector : nullptr;
    if (parts.inbound->streams) parts.gate = std::make_shared<streams::StreamReceiveGate>(parts.inbound->streams, node.peers());
    if (node.transport() && node.transport()->router) parts.routes = node.transport()->router->routes();
    parts.arms = make_arm_context(node);
    parts.announce = AnnounceIntake::of(node);
    parts.channels = node.channels();
    if (node.routing()) parts.pingwave = node.routing()->pingwave;
    parts.org = node.org();
    if (node.nat()) parts.traversal = make_traversal_context(node);
    parts.rpc = node.rpc();
    parts.peer_identity = node.peer_identity();
    return std::make_shared<InboundSessionHandler>(std::move(parts));
}

}  // namespace zor::mesh
