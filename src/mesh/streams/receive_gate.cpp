#include "mesh/streams/receive_gate.h"
#include "mesh/streams/stream_types.h"
#include "base/saturating.h"

#include <algorithm>

#include "base/duration.h"
#include "mesh/peer_table.h"
#include "mesh/streams/stream_control.h"
#include "net/peer_session.h"
#include "wire/header.h"

namespace zor::mesh::streams {
namespace {

// The reorder limit never goes below one full packet.
constexpr uint64_t kMinReorderBytes = 8192;
// Receive window (packets) of a stream the receive path makes reliable.
constexpr uint64_t kReceivePacketCap = 128;

void publish_report(net::StreamState& st, const wire::ReliabilityMode& m) {
  net::StreamState::ReceiveReport r;
  r.cumulative = wire::cumulative_ack(m);
  r.loss = wire::nack_report(m);
  if (r.loss) {
    const auto ranges = wire::ack_ranges(m, wire::MAX_SELECTIVE_ACK_RANGES);
    r.range_count = std::min(ranges.size(), r.range_storage.size());
    std::copy_n(ranges.begin(), r.range_count, r.range_storage.begin());
  }
  st.publish_receive_report(r);
}

}  // namespace

bool recently_closed(net::PeerSession& session, uint64_t stream_id) {
  return session.stream_recently_closed(stream_id, monotonic_nanos());
}

void record_stream_ack(StreamControl& ctl, PeerTable* peers, const std::shared_ptr<net::PeerSession>& session,
                       uint64_t peer_node_id, uint64_t stream_id, uint64_t total, AckWake wake) {
  const std::optional<SessionEntry> peer =
      peers ? peers->peer_entry_if_session(peer_node_id, session->session_id()) : std::nullopt;
  if (!peer || peers->partitioned.contains(peer->addr)) return;
  ctl.pending.record(session->session_id(), stream_id, PendingStreamAck{session, total, peer->addr}, wake);
}

namespace {

// The credit of one packet whose events went to a consumer: returned when
// the last event's holder lets go (from whichever thread took it), unless
// the node, the session or the stream is gone by then.
class CreditWhenTaken {
 public:
  CreditWhenTaken(std::weak_ptr<StreamControl> control, std::weak_ptr<PeerTable> peers,
                  std::weak_ptr<net::PeerSession> session, std::weak_ptr<net::StreamState> stream,
                  uint64_t peer_node_id, uint64_t stream_id, uint64_t cost)
      : control_(std::move(control)),
        peers_(std::move(peers)),
        session_(std::move(session)),
        stream_(std::move(stream)),
        peer_node_id_(peer_node_id),
        stream_id_(stream_id),
        cost_(cost) {}
  CreditWhenTaken(const CreditWhenTaken&) = delete;
  CreditWhenTaken& operator=(const CreditWhenTaken&) = delete;
  ~CreditWhenTaken() {
    auto st = stream_.lock();
    auto ctl = control_.lock();
    auto session = session_.lock();
    if (!st || !ctl || !session || st->closed()) return;
    const uint64_t total = st->account_received(cost_);
    // Taken by a consumer on its own thread: no receive batch to wait for.
    record_stream_ack(*ctl, peers_.lock().get(), session, peer_node_id_, stream_id_, total, AckWake::Now);
  }

 private:
  std::weak_ptr<StreamControl> control_;
  std::weak_ptr<PeerTable> peers_;
  std::weak_ptr<net::PeerSession> session_;
  std::weak_ptr<net::StreamState> stream_;
  uint64_t peer_node_id_, stream_id_, cost_;
};

}  // namespace

void StreamReceiveGate::end_receive_batch() { control_->pending.end_receive_batch(); }

void StreamReceiveGate::credit_now(InboundSessionHandler& handler, uint64_t stream_id, uint64_t cost) {
  const std::shared_ptr<net::PeerSession>& session = handler.parts().session;
  if (!session) return;
  const std::shared_ptr<net::StreamState> st = session->find_stream(stream_id);
  if (!st || st->rx_window() == 0) return;
  const uint64_t total = st->account_received(cost);
  record_stream_ack(*control_, peers_.get(), session, handler.parts().peer_node_id, stream_id, total,
                    AckWake::AtBatchEnd);
}

std::shared_ptr<const void> StreamReceiveGate::credit_when_taken(InboundSessionHandler& handler, uint64_t stream_id,
                                                                 uint64_t cost) {
  const std::shared_ptr<net::PeerSession>& session = handler.parts().session;
  if (!session) return nullptr;
  std::shared_ptr<net::StreamState> st = session->find_stream(stream_id);
  if (!st || st->rx_window() == 0) return nullptr;
  return std::make_shared<const CreditWhenTaken>(control_, peers_, session, std::move(st), handler.parts().peer_node_id,
                                                 stream_id, cost);
}

GateVerdict StreamReceiveGate::admit(InboundSessionHandler& handler, const wire::ZorHeader& h,
                                     wire::ReliabilityMode& m, uint64_t cost, bool data) {
  StreamControl& ctl = *control_;
  net::PeerSession& session = *handler.parts().session;
  const uint64_t seq = h.sequence;
  const bool reliable_request = (h.flags & wire::FLAG_RELIABLE) || ctl.options.force_reliable;

  std::shared_ptr<net::StreamState> st = session.find_stream(h.stream_id);
  if (!st) {
    // Admission creates streams for any id the peer names: never beyond
    // the cap (the periodic trim comes only once per cycle).
    if (session.stream_count() >= ctl.options.max_streams_per_session) {
      ctl.drops.count(StreamDrop::StreamCap);
      return GateVerdict{GateVerdict::Outcome::Reject, 0, 0};
    }
    st = session.stream_with(h.stream_id, net::StreamSettings{.reliable = reliable_request});
  }

  if (st->take_receive_reset()) {
    // What the old receive state held is given up: it is credited now, as
    // its release would have, so the sender's window does not shrink by it
    // for good.
    const uint64_t given_up = handler.held_cost_below(h.stream_id, UINT64_MAX);
    if (given_up != 0 && st->rx_window() != 0) (void)st->account_received(given_up);
    wire::reset_receive(m);
    handler.reopen_stream(h.stream_id);
    st->rx_resync_pending = wire::is_reliable(m);
  }
  if (h.flags & FLAG_FIRST_RELIABLE) {
    if (!wire::is_reliable(m)) {
      m = wire::upgraded_to_reliable(m, kReceivePacketCap, seq);
    } else if (seq > wire::cumulative_ack(m) && !wire::has_receive_gaps(m) && st->rx_seq() < seq) {
      // The first reliable packet of a stream whose earlier traffic was
      // unsequenced: delivery counts from here.
      wire::advance_receive_base(m, seq);
    }
    st->rx_resync_pending = false;
  } else if (reliable_request && !wire::is_reliable(m)) {
    m = wire::upgraded_to_reliable(m, kReceivePacketCap, std::nullopt);
  }
  if (st->rx_resync_pending && wire::is_reliable(m) && (h.flags & wire::FLAG_RELIABLE)) {
    wire::set_receive_base(m, seq);
    st->rx_resync_pending = false;
  }

  const bool flow = wire::is_reliable(m);
  GateVerdict::Outcome outcome = GateVerdict::Outcome::Deliver;
  bool dropped = false;
  if (flow && data && seq > wire::cumulative_ack(m)) {
    const uint64_t held = handler.held_bytes(h.stream_id);
    const uint64_t limit = std::max<uint64_t>(st->reorder_limit(), kMinReorderBytes);
    if (held != 0 && saturating_add(held, cost) > limit) {
      ctl.drops.count(StreamDrop::ReorderFull);
      dropped = true;
    }
  }
  if (!dropped && !wire::on_packet_received(m, seq)) {
    const auto* r = std::get_if<wire::ReliableMode>(&m);
    ctl.drops.count(r && !r->has_received(seq) ? StreamDrop::BeyondWindow : StreamDrop::Duplicate);
    dropped = true;
  }
  if (!dropped) {
    st->note_received(seq);
    st->raise_rx_seq(seq);
    if (flow && data && seq >= wire::cumulative_ack(m)) outcome = GateVerdict::Outcome::Hold;
  } else {
    outcome = GateVerdict::Outcome::Reject;
  }
  if (flow) publish_report(*st, m);

  // Accounting and registration for the acknowledgement flush loop.
  if (st->rx_window() != 0 && (!dropped || flow)) {
    // On a reliable stream credit follows what is handed on, counted by the
    // dispatch (credit_now, credit_when_taken): a packet waiting behind a
    // hole, or in a queue nobody reads, is not credited, so the sender
    // never runs further ahead than its window.
    uint64_t total = st->rx_bytes_received();
    if (!flow && !dropped && data && outcome != GateVerdict::Outcome::Hold) total = st->account_received(cost);
    record_stream_ack(ctl, peers_.get(), handler.parts().session, handler.parts().peer_node_id, h.stream_id, total,
                      AckWake::AtBatchEnd);
  }
  if (outcome == GateVerdict::Outcome::Hold) {
    return GateVerdict{outcome, handler.session_id(), handler.stream_epoch(h.stream_id)};
  }
  return GateVerdict{outcome, 0, 0};
}

}  // namespace zor::mesh::streams
