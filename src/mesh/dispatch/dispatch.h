// The inbound dispatch of one peer session: what happens to a packet the
// session layer opened (authentic, fresh) for that session.
//
//   entry      the message kind (header subprotocol) picks a row of the
//              kinds table; a gated kind first passes the stream receive
//              gate (deliver, hold, reject), unless its stream id is all
//              ones, the packet is a handshake packet, or it comes out of
//              the held map. A deliverable packet of a stream that still
//              holds packets is held too: delivery stays in order.
//   hold       held packets wait per stream, keyed by sequence; after each
//              packet the stream of that packet releases, in ascending
//              order, every held packet below its cumulative position.
//   data arm   (kind 0) the events of a data packet go to the channel
//              handlers of the packet's channel hint, a blob-transfer
//              stream's service, a stream handler, or the node's inbound
//              shard queues, in that precedence. It consults the gate
//              itself, after it knows the destination can take the packet:
//              an unreliable packet that finds no room is dropped,
//              counted; a reliable one is refused before its sequence is
//              recorded only when the destination's backlog budget is
//              spent (its sender resends it, never giving it up).
//   credit     a reliable stream's sender gets its credit back as the
//              packets are handed on, never before: at once when a
//              handler takes them, and when the application takes the
//              events from a shard queue or an inbox (the events carry a
//              token that returns it when let go). A paused reader thus
//              stops its sender within one window instead of making it
//              resend into a full queue.
//
// Everything runs on the socket's receive path, one packet at a time per
// socket (the session layer's receiver lock), so the per-session state here
// (held packets, the learning throttle) has one writer and no lock of its
// own. Handlers are called with no lock held.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/bytes.h"
#include "base/socket_addr.h"
#include "net/session/session_table.h"
#include "wire/header.h"
#include "wire/reliability.h"

namespace zor::net {
class PeerSession;
class RoutingTable;
}  // namespace zor::net

namespace zor::mesh {

struct Inbound;
struct ArmContext;
class FailureDetector;
struct AnnounceIntake;
struct Channels;
struct PingwaveContext;
struct OrgState;
struct TraversalContext;
struct RpcState;
struct PeerIdentity;

// Message kinds (header subprotocol) the dispatch knows.
inline constexpr uint16_t SUBPROTOCOL_NONE = 0x0000;
inline constexpr uint16_t SUBPROTOCOL_MIGRATION = 0x0500;
inline constexpr uint16_t SUBPROTOCOL_MEMBERSHIP = 0x0A00;
inline constexpr uint16_t SUBPROTOCOL_IDENTITY_PROOF = 0x0A01;
inline constexpr uint16_t SUBPROTOCOL_SUBNET_ADMISSION = 0x0A02;
inline constexpr uint16_t SUBPROTOCOL_STREAM_ACK = 0x0B00;
inline constexpr uint16_t SUBPROTOCOL_STREAM_NACK = 0x0B01;
inline constexpr uint16_t SUBPROTOCOL_STREAM_RESET = 0x0B02;
inline constexpr uint16_t SUBPROTOCOL_STREAM_ACK_RANGES = 0x0B03;
inline constexpr uint16_t SUBPROTOCOL_CAPABILITY_ANNOUNCE = 0x0C00;
inline constexpr uint16_t SUBPROTOCOL_PINGWAVE = 0x0C01;
inline constexpr uint16_t SUBPROTOCOL_SENSING_INTEREST = 0x0C02;
inline constexpr uint16_t SUBPROTOCOL_SENSING_DELIVERY = 0x0C03;
inline constexpr uint16_t SUBPROTOCOL_ORG_SCOPED_ANNOUNCE = 0x0C04;
inline constexpr uint16_t SUBPROTOCOL_REFLEX_PROBE = 0x0D00;
inline constexpr uint16_t SUBPROTOCOL_PUNCH = 0x0D01;
inline constexpr uint16_t SUBPROTOCOL_REPLICATION = 0x0E00;
inline constexpr uint16_t SUBPROTOCOL_PEER_HANDLER = 0x0F00;
inline constexpr uint16_t SUBPROTOCOL_ENTITY_HANDLER = 0x1000;
inline constexpr uint16_t SUBPROTOCOL_TRANSFER_CONTROL = 0x1100;

// A stream id that names no stream.
inline constexpr uint64_t kNoStream = ~uint64_t{0};
// Blob-transfer streams: these bits of the stream id equal kBlobStreamValue.
inline constexpr uint64_t kBlobStreamMask = 0x2001000000000000;
inline constexpr uint64_t kBlobStreamValue = 0x2000000000000000;
// A packet's cost against its stream's buffer budget: plaintext + this.
inline constexpr uint64_t kPacketCostOverhead = 84;

// One opened packet: its header and its plaintext (header.event_count
// events), a slice of the received datagram.
struct InboundPacket {
    wire::ZorHeader header;
    Bytes payload;
};

// A packet's cost against its stream's budget and credit.
inline uint64_t packet_cost(const InboundPacket& p) {
    const uint64_t n = p.payload.size();
    return n > UINT64_MAX - kPacketCostOverhead ? UINT64_MAX : n + kPacketCostOverhead;
}

// The stream receive gate's answer for one packet.
struct GateVerdict {
    enum class Outcome : uint8_t { Deliver, Hold, Reject };
    Outcome outcome = Outcome::Deliver;
    uint64_t session_id = 0;  // with Hold: the session and stream epoch the gate saw
    uint64_t epoch = 0;
};

class InboundSessionHandler;

// Decides, per packet of a sequenced stream, whether it is delivered now,
// held until the packets before it arrived, or refused. `stream` is the
// stream's receive mode (the session layer's, owned by the receive path);
// `cost` counts against the stream's budget; `counts_as_data` is false for
// the reliable-stream control kinds.
//
// Credit: an admitted packet of a fire-and-forget stream counts toward its
// sender's credit at once; one of a reliable stream only when the dispatch
// hands it on (credit_now), or when the consumer it went to lets go of the
// token credit_when_taken gave it.
class StreamGate {
public:
    virtual ~StreamGate() = default;
    virtual GateVerdict admit(InboundSessionHandler& session, const wire::ZorHeader& header,
                              wire::ReliabilityMode& stream, uint64_t cost, bool counts_as_data) = 0;
    // `cost` bytes of the stream were handed on: they return to the sender
    // as credit (with an acknowledgement queued to carry it).
    virtual void credit_now(InboundSessionHandler&, uint64_t /*stream_id*/, uint64_t /*cost*/) {}
    // The same, deferred until the returned token's last holder lets go; null
    // when nothing is to be returned.
    virtual std::shared_ptr<const void> credit_when_taken(InboundSessionHandler&, uint64_t /*stream_id*/,
                                                          uint64_t /*cost*/) {
        return nullptr;
    }
    // The receive loop's batch of datagrams ended: wake-ups the gate
    // deferred to it are given now.
    virtual void end_receive_batch() {}
};

// The gate used while no other is installed: the stream's receive mode
// records the sequence; a reliable stream refuses a sequence it already has
// or one beyond its window, a fire-and-forget stream takes everything.
class ModeGate final : public StreamGate {
public:
    GateVerdict admit(InboundSessionHandler& session, const wire::ZorHeader& header, wire::ReliabilityMode& stream,
                      uint64_t cost, bool counts_as_data) override;
};

// What the dispatch did with a packet: Taken (delivered, held or dropped,
// counted) or NotAdmitted (refused before anything recorded it; the session
// layer counts it as refused by the handler).
enum class Admission : uint8_t { Taken, NotAdmitted };

using KindHandler = Admission (*)(InboundSessionHandler& session, const InboundPacket& packet,
                                  wire::ReliabilityMode& stream, bool held);

struct KindRow {
    uint16_t kind;
    const char* name;
    bool gated;           // the entry asks the stream gate before the handler
    KindHandler handler;  // null: dropped (after the gate, for gated kinds)
};

// The kinds table, in ascending kind order; nothing for an unknown kind.
std::span<const KindRow> message_kinds();
const KindRow* find_kind(uint16_t kind);

// The data arm (kind 0).
Admission handle_data_packet(InboundSessionHandler& session, const InboundPacket& packet,
                             wire::ReliabilityMode& stream, bool held);
// The pingwave arm (kind 0x0C01, route/pingwave.h).
Admission handle_pingwave(InboundSessionHandler& session, const InboundPacket& packet, wire::ReliabilityMode& stream,
                          bool held);

struct SessionHandlerParts {
    std::shared_ptr<Inbound> inbound;
    uint64_t peer_node_id = 0;
    std::shared_ptr<net::PeerSession> session;
    std::shared_ptr<StreamGate> gate;           // null: ModeGate
    std::shared_ptr<FailureDetector> liveness;  // null: no address learning
    std::shared_ptr<net::RoutingTable> routes;  // null: no route refresh
    std::shared_ptr<const ArmContext> arms;     // null: migration and handler-delivered kinds dropped
    std::shared_ptr<AnnounceIntake> announce;   // null: announcements dropped, counted
    std::shared_ptr<Channels> channels;         // null: membership messages dropped, counted
    std::shared_ptr<const PingwaveContext> pingwave;  // null: pingwaves dropped
    std::shared_ptr<OrgState> org;              // null: org-scoped announcements dropped, counted
    std::shared_ptr<const TraversalContext> traversal;  // null: reflexive probes and rendezvous dropped
    std::shared_ptr<RpcState> rpc;                     // null: unserved requests go on unanswered
    std::shared_ptr<PeerIdentity> peer_identity;       // null: no sender is throttled
};

class InboundSessionHandler final : public net::session::SessionHandler {
public:
    explicit InboundSessionHandler(SessionHandlerParts parts);

    // Opened packet: dispatch, then release what its stream held.
    bool on_packet(const wire::ZorHeader& header, wire::ReliabilityMode& stream, Bytes payload) override;
    // Authenticated packet or heartbeat: learn where the peer is (at most
    // once a second while nothing changes).
    void on_authenticated(const wire::ZorHeader& header, const net::PeerAddr& from) override;
    // End of the receive loop's batch: the gate's deferred wake-ups.
    void on_batch_end() override {
        if (parts_.gate) parts_.gate->end_receive_batch();
    }

    // The dispatcher entry.
    Admission dispatch(const InboundPacket& packet, wire::ReliabilityMode& stream, bool held);
    // Asks the gate about a packet; on Hold (or on Deliver while its stream
    // holds packets) the packet is held. True when it is to be delivered now.
    bool pass_gate(const InboundPacket& packet, wire::ReliabilityMode& stream, bool counts_as_data);

    const SessionHandlerParts& parts() const { return parts_; }
    Inbound& inbound() const { return *parts_.inbound; }
    uint64_t session_id() const { return session_id_; }
    // The stream's epoch (a stream's receive state is created at first use).
    uint64_t stream_epoch(uint64_t stream_id);
    // Drops a stream's held packets and gives it a new epoch: a hold the
    // gate decided for the old stream is then dropped as stale.
    void reopen_stream(uint64_t stream_id);
    // Held packets across every stream of the session.
    size_t held_count() const { return held_count_; }
    // Plaintext bytes the stream holds out of order.
    uint64_t held_bytes(uint64_t stream_id) const {
        auto it = streams_.find(stream_id);
        return it == streams_.end() ? 0 : it->second.bytes;
    }
    // Wire bytes (payload + 84 each) of the packets the stream holds below
    // `position`: what the next release hands on.
    uint64_t held_cost_below(uint64_t stream_id, uint64_t position) const;
    // The gate in use (never null).
    StreamGate& gate() const { return *parts_.gate; }

private:
    struct HeldStream {
        uint64_t epoch = 0;
        std::map<uint64_t, InboundPacket> packets;  // by sequence
        uint64_t bytes = 0;                         // held plaintext, saturating
    };
    HeldStream& stream_state(uint64_t stream_id);
    void hold(const InboundPacket& packet, const GateVerdict& verdict);
    void release_held(uint64_t stream_id, wire::ReliabilityMode& stream);

    SessionHandlerParts parts_;
    uint64_t session_id_;
    boost::unordered_flat_map<uint64_t, HeldStream> streams_;
    uint64_t next_epoch_ = 1;
    size_t held_count_ = 0;
    // Address learning throttle: the last source and instant recorded.
    std::optional<SocketAddr> learned_from_;  // plain sources only
    uint64_t learned_at_ns_ = 0;
};

}  // namespace zor::mesh
