#include "mesh/streams/control_arms.h"

#include "base/duration.h"
#include "mesh/dispatch/sender.h"
#include "mesh/inbound.h"
#include "mesh/peer_table.h"
#include "mesh/streams/control_messages.h"
#include "mesh/streams/control_traffic.h"
#include "mesh/streams/receive_gate.h"
#include "mesh/streams/stream_control.h"
#include "net/peer_session.h"
#include "wire/builder.h"
#include "wire/pool.h"

namespace zor::mesh::streams {
namespace {

// The stream an ACK, NACK or ACK_RANGES event names, unless it was closed
// less than 2 s ago or the session does not hold it (counted).
std::shared_ptr<net::StreamState> live_stream(net::PeerSession& session, uint64_t id, StreamControl* ctl) {
  if (recently_closed(session, id)) {
    if (ctl) ctl->drops.count(StreamDrop::RecentlyClosed);
    return nullptr;
  }
  auto st = session.find_stream(id);
  if (!st && ctl) ctl->drops.count(StreamDrop::UnknownStream);
  return st;
}

void count_bad(StreamControl* ctl) {
  if (ctl) ctl->drops.count(StreamDrop::BadControlEvent);
}

}  // namespace

Admission handle_stream_ack(InboundSessionHandler& handler, const InboundPacket& packet, wire::ReliabilityMode&,
                            bool) {
  StreamControl* ctl = handler.inbound().streams.get();
  net::PeerSession& session = *handler.parts().session;
  for (const Bytes& e : split_event_batch(packet.payload, packet.header.event_count)) {
    auto ack = decode_ack_event(e);
    if (!ack) {
      count_bad(ctl);
      continue;
    }
    auto st = live_stream(session, ack->stream_id, ctl);
    if (!st) continue;
    st->apply_credit_grant(ack->received_bytes);
    const uint64_t now = monotonic_nanos();
    st->with_mode([&](wire::ReliabilityMode& m) { wire::on_ack(m, ack->cumulative_ack, now); });
  }
  return Admission::Taken;
}

Admission handle_stream_nack(InboundSessionHandler& handler, const InboundPacket& packet, wire::ReliabilityMode&,
                             bool) {
  StreamControl* ctl = handler.inbound().streams.get();
  const std::shared_ptr<net::PeerSession>& session = handler.parts().session;
  std::vector<Bytes> datagrams;
  std::optional<wire::PooledBuilder> builder;
  std::optional<SessionEntry> entry;
  if (ctl && ctl->peers) entry = ctl->peers->peer_entry_if_session(handler.parts().peer_node_id, session->session_id());
  const RoutePlan route = entry ? route_plan_for(*entry, handler.parts().peer_node_id, ctl->options.routing_word)
                                : RoutePlan::direct(session->peer());
  for (const Bytes& e : split_event_batch(packet.payload, packet.header.event_count)) {
    auto nack = decode_nack_event(e);
    if (!nack) {
      count_bad(ctl);
      continue;
    }
    auto st = live_stream(*session, nack->stream_id, ctl);
    if (!st) continue;
    const uint64_t now = monotonic_nanos();
    auto resend = st->with_mode(
        [&](wire::ReliabilityMode& m) { return wire::on_nack(m, nack->base, nack->missing_mask, now); });
    for (const auto& p : resend) {
      if (!builder) builder.emplace(session->pool().acquire());
      auto built = (*builder)->build_resend(*p);
      if (built) datagrams.push_back(datagram_for_route(route, *built));
    }
  }
  builder.reset();
  if (ctl && !datagrams.empty()) spawn_retransmit(handler.inbound().streams, std::move(datagrams), route.addr);
  return Admission::Taken;
}

Admission handle_stream_reset(InboundSessionHandler& handler, const InboundPacket& packet, wire::ReliabilityMode&,
                              bool) {
  StreamControl* ctl = handler.inbound().streams.get();
  net::PeerSession& session = *handler.parts().session;
  for (const Bytes& e : split_event_batch(packet.payload, packet.header.event_count)) {
    auto reset = decode_reset_event(e);
    if (!reset) {
      count_bad(ctl);
      continue;
    }
    // No blob-transfer service runs on this node yet; a reset of its
    // streams has nobody else to tell.
    auto st = session.find_stream(reset->stream_id);
    if (!st) continue;
    st->request_receive_reset();
    // The packets held behind a hole are given up: credited as their
    // release would have been (their sender charged them), and the skipped
    // gap is counted.
    const uint64_t given_up = handler.held_cost_below(reset->stream_id, UINT64_MAX);
    if (given_up != 0 && st->rx_window() != 0) (void)st->account_received(given_up);
    if (ctl && (given_up != 0 || (st->has_receive_report() && st->receive_report().loss))) {
      ctl->drops.count(StreamDrop::ResetGap);
    }
    handler.reopen_stream(reset->stream_id);
  }
  return Admission::Taken;
}

Admission handle_stream_ack_ranges(InboundSessionHandler& handler, const InboundPacket& packet,
                                   wire::ReliabilityMode&, bool) {
  StreamControl* ctl = handler.inbound().streams.get();
  net::PeerSession& session = *handler.parts().session;
  for (const Bytes& e : split_event_batch(packet.payload, packet.header.event_count)) {
    auto ranges = decode_ack_ranges_event(e);
    if (!ranges) {
      count_bad(ctl);
      continue;
    }
    auto st = live_stream(session, ranges->stream_id, ctl);
    if (!st) continue;
    const uint64_t now = monotonic_nanos();
    st->with_mode([&](wire::ReliabilityMode& m) { wire::on_ack_ranges(m, ranges->cumulative, ranges->ranges(), now); });
  }
  return Admission::Taken;
}

}  // namespace zor::mesh::streams
