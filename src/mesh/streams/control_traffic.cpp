#include "mesh/streams/control_traffic.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "base/duration.h"
#include "mesh/lifecycle.h"
#include "mesh/peer_table.h"
#include "mesh/streams/stream_control.h"
#include "net/peer_session.h"
#include "rt/time.h"
#include "wire/builder.h"
#include "wire/pool.h"

namespace zor::mesh::streams {
namespace {

// How long after its last growth a received count is acknowledged again on
// every repair pass.
constexpr uint64_t kCreditRepeatNs = 1'000'000'000;

struct GapRecord {
  uint64_t stream_id = 0;
  wire::LossReport loss;
  uint64_t cumulative = 0;
  std::vector<wire::AckRange> ranges;
};

// NACK events for every gap record, then ACK_RANGES events for those with
// ranges (only filled when the peer takes them).
rt::Task<void> send_gaps(const RoutePlan& route, const net::DatagramSender& sender, wire::PacketBuilder* builder,
                         const std::shared_ptr<net::PeerSession>& session, const std::vector<GapRecord>& gaps,
                         StreamControlStats& stats) {
  std::vector<Bytes> nacks, ranges;
  for (const GapRecord& g : gaps) {
    nacks.push_back(encode_nack_event({g.stream_id, g.loss.next_expected, g.loss.missing}));
    if (!g.ranges.empty()) {
      if (auto e = encode_ack_ranges_event(g.stream_id, g.cumulative, g.ranges)) ranges.push_back(std::move(*e));
    }
  }
  if (!nacks.empty()) {
    (void)co_await send_control_events(route, sender, builder, session, std::move(nacks), SUBPROTOCOL_STREAM_NACK,
                                       *stats.counters_for(SUBPROTOCOL_STREAM_NACK));
  }
  if (!ranges.empty()) {
    (void)co_await send_control_events(route, sender, builder, session, std::move(ranges),
                                       SUBPROTOCOL_STREAM_ACK_RANGES,
                                       *stats.counters_for(SUBPROTOCOL_STREAM_ACK_RANGES));
  }
}

// The gap record of a stream from what its receive path published.
std::optional<GapRecord> gap_of(uint64_t stream_id, const net::StreamState& st, bool take_ranges) {
  if (!st.has_receive_report()) return std::nullopt;
  const net::StreamState::ReceiveReport r = st.receive_report();
  if (!r.loss) return std::nullopt;
  GapRecord g{stream_id, *r.loss, r.cumulative, {}};
  if (take_ranges) g.ranges.assign(r.ranges().begin(), r.ranges().end());
  return g;
}

std::vector<std::pair<uint64_t, SessionEntry>> peer_entries(const PeerTable& peers) {
  std::vector<std::pair<uint64_t, SessionEntry>> out;
  peers.sessions.for_each([&](uint64_t id, const SessionEntry& e) {
    if (e.session) out.emplace_back(id, e);
  });
  return out;
}

}  // namespace

RoutePlan route_plan_for(const SessionEntry& entry, uint64_t peer_node_id, uint32_t routing_word) {
  if (entry.kind == PeerPathKind::Routed) return RoutePlan::routed(entry.addr, peer_node_id, routing_word);
  return RoutePlan::direct(entry.addr);
}

rt::Task<std::vector<ControlChunk>> send_control_events(RoutePlan route, net::DatagramSender sender,
                                                        wire::PacketBuilder* builder,
                                                        std::shared_ptr<net::PeerSession> session,
                                                        std::vector<Bytes> events, uint16_t kind,
                                                        StreamControlStats::Pair counters) {
  std::vector<ControlChunk> sent;
  for (const ControlChunk& c : split_control_events(events, route.framed_limit())) {
    const uint64_t sequence = session->next_control_sequence();
    Bytes datagram;
    {
      auto packet = builder->build_subprotocol(CONTROL_STREAM_ID, sequence,
                                               std::span<const Bytes>(events).subspan(c.first, c.count), 0, kind);
      if (!packet) continue;
      datagram = datagram_for_route(route, *packet);
    }
    auto r = co_await sender.send_datagram(route.addr, std::move(datagram));
    if (!r) continue;
    counters.count_packet(c.count);
    sent.push_back(c);
  }
  co_return sent;
}

rt::Task<void> ack_flush_pass(std::shared_ptr<StreamControl> control) {
  StreamControl& ctl = *control;
  auto pending = ctl.pending.take_all();
  if (pending.empty()) co_return;

  struct Group {
    std::shared_ptr<net::PeerSession> session;
    net::PeerAddr addr;
    std::vector<std::pair<uint64_t, uint64_t>> streams;  // (stream id, received bytes)
  };
  std::vector<Group> groups;
  {
    uint64_t current = 0;
    for (auto& [key, ack] : pending) {
      if (groups.empty() || key.first != current) {
        current = key.first;
        groups.push_back(Group{std::move(ack.session), ack.addr, {}});
      }
      groups.back().streams.emplace_back(key.second, ack.received_bytes);
    }
  }
  pending.clear();

  for (Group& g : groups) {
    // Entries whose recorded address was partitioned since are discarded.
    if (ctl.peers && ctl.peers->partitioned.contains(g.addr)) continue;
    // The peer's own plan while it is still at the recorded address on this
    // session; otherwise straight to the recorded address.
    RoutePlan route = RoutePlan::direct(g.addr);
    std::optional<uint64_t> peer_id = ctl.peers ? ctl.peers->node_at(g.addr) : std::nullopt;
    if (peer_id) {
      auto entry = ctl.peers->peer_entry_if_session(*peer_id, g.session->session_id());
      if (entry && entry->addr == g.addr) route = route_plan_for(*entry, *peer_id, ctl.options.routing_word);
    }
    const bool ranges_taken =
        peer_id && ctl.options.ack_ranges_enabled && ctl.ack_ranges.supports(*peer_id, monotonic_nanos());
    std::vector<Bytes> acks;
    std::vector<std::shared_ptr<net::StreamState>> acked;
    std::vector<GapRecord> gaps;
    for (auto [stream_id, received] : g.streams) {
      std::shared_ptr<net::StreamState> st = g.session->find_stream(stream_id);
      uint64_t cumulative = 0;
      // Counts recorded from several threads may land out of order: the
      // stream's own count is never below any of them.
      if (st) received = std::max(received, st->rx_bytes_received());
      if (st && st->has_receive_report()) {
        cumulative = st->receive_report().cumulative;
        if (auto gap = gap_of(stream_id, *st, ranges_taken)) gaps.push_back(std::move(*gap));
      }
      acks.push_back(encode_ack_event({stream_id, received, cumulative}));
      acked.push_back(std::move(st));
    }
    wire::PooledBuilder builder = g.session->pool().acquire();
    const auto sent = co_await send_control_events(route, ctl.sender, &*builder, g.session, std::move(acks),
                                                   SUBPROTOCOL_STREAM_ACK, *ctl.stats.counters_for(SUBPROTOCOL_STREAM_ACK));
    for (const ControlChunk& c : sent) {
      for (size_t i = c.first; i < c.first + c.count; ++i) {
        if (acked[i] && !acked[i]->closed()) acked[i]->note_credit_grant_sent();
      }
    }
    co_await send_gaps(route, ctl.sender, &*builder, g.session, gaps, ctl.stats);
  }
}

rt::Task<void> ack_flush_loop(std::shared_ptr<StreamControl> control, rt::CancellationToken stop) {
  while (!stop.is_cancelled()) {
    (void)co_await rt::timeout(std::chrono::milliseconds(1), control->pending.kick.notified());
    if (stop.is_cancelled()) break;
    co_await ack_flush_pass(control);
  }
}

rt::Task<void> stream_repair_pass(std::shared_ptr<StreamControl> control, uint64_t now_ns) {
  StreamControl& ctl = *control;
  if (!ctl.peers) co_return;
  const auto entries = peer_entries(*ctl.peers);
  // Released: whoever sees this pass begun also sees what the previous
  // pass counted (its resets among them).
  const uint64_t pass = ctl.repair_passes.fetch_add(1, std::memory_order_acq_rel);

  // Retransmission phase: collect, then send.
  for (const auto& [node_id, e] : entries) {
    wire::PacketList due;
    e.session->for_each_stream([&](uint64_t, const std::shared_ptr<net::StreamState>& st) {
      // Fire-and-forget credit of sends past the loss horizon comes back
      // even to a sender that is not trying to send.
      (void)st->reclaim_lost_credit(now_ns);
      auto packets = st->with_mode([&](wire::ReliabilityMode& m) { return wire::take_due_retransmits(m, now_ns); });
      due.insert(due.end(), std::make_move_iterator(packets.begin()), std::make_move_iterator(packets.end()));
    });
    if (due.empty()) continue;
    // Each pass starts its resends one place further along the list: a
    // loss pattern periodic in packets (every n-th datagram lost) would
    // otherwise hit the same packet of an unchanging due list on every
    // pass.
    std::rotate(due.begin(), due.begin() + static_cast<ptrdiff_t>(pass % due.size()), due.end());
    const RoutePlan route = route_plan_for(e, node_id, ctl.options.routing_word);
    wire::PooledBuilder builder = e.session->pool().acquire();
    for (const auto& p : due) {
      Bytes datagram;
      {
        auto packet = builder->build_resend(*p);
        if (!packet) continue;
        datagram = datagram_for_route(route, *packet);
      }
      if (co_await ctl.sender.send_datagram(route.addr, std::move(datagram))) ctl.stats.count_retransmit();
    }
  }

  // Reset phase: the streams queued for a reset notice (a reliable stream
  // never asks for one by itself: its packets are resent until the session
  // ends).
  for (const auto& [node_id, e] : entries) {
    std::vector<uint64_t> ids;
    for (uint64_t id : e.session->take_pending_resets()) {
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    if (ids.empty()) continue;
    std::vector<Bytes> events;
    events.reserve(ids.size());
    for (uint64_t id : ids) events.push_back(encode_reset_event({id}));
    const RoutePlan route = route_plan_for(e, node_id, ctl.options.routing_word);
    wire::PooledBuilder builder = e.session->pool().acquire();
    (void)co_await send_control_events(route, ctl.sender, &*builder, e.session, std::move(events),
                                       SUBPROTOCOL_STREAM_RESET, *ctl.stats.counters_for(SUBPROTOCOL_STREAM_RESET));
  }

  // Gap phase. A reliable stream whose received count grew within the
  // last second has it acknowledged again: credit returned while the
  // sender had nothing in flight travels in one acknowledgement, and were
  // that lost the sender would wait for good.
  for (const auto& [node_id, e] : entries) {
    const bool ranges_taken =
        ctl.options.ack_ranges_enabled && ctl.ack_ranges.supports(node_id, monotonic_nanos());
    std::vector<GapRecord> gaps;
    e.session->for_each_stream([&](uint64_t id, const std::shared_ptr<net::StreamState>& st) {
      if (auto g = gap_of(id, *st, ranges_taken)) gaps.push_back(std::move(*g));
      const uint64_t at = st->rx_accounted_at_ns();
      if (at != 0 && st->has_receive_report() && now_ns >= at && now_ns - at < kCreditRepeatNs &&
          !ctl.peers->partitioned.contains(e.addr)) {
        ctl.pending.record(e.session->session_id(), id, PendingStreamAck{e.session, st->rx_bytes_received(), e.addr});
      }
    });
    if (ctl.pending.size() != 0) ctl.pending.wake();
    if (gaps.empty()) continue;
    const RoutePlan route = route_plan_for(e, node_id, ctl.options.routing_word);
    wire::PooledBuilder builder = e.session->pool().acquire();
    co_await send_gaps(route, ctl.sender, &*builder, e.session, gaps, ctl.stats);
  }
}

rt::Task<void> stream_repair_loop(std::shared_ptr<StreamControl> control, rt::CancellationToken stop,
                                  Duration period) {
  while (!stop.is_cancelled()) {
    (void)co_await rt::timeout(period, stop.cancelled());
    if (stop.is_cancelled()) break;
    co_await stream_repair_pass(control, monotonic_nanos());
  }
}

namespace {

rt::Task<void> retransmit(std::shared_ptr<StreamControl> control, std::vector<Bytes> datagrams, net::PeerAddr dest) {
  for (Bytes& d : datagrams) {
    if (co_await control->sender.send_datagram(dest, std::move(d))) control->stats.count_retransmit();
  }
}

}  // namespace

void spawn_retransmit(const std::shared_ptr<StreamControl>& control, std::vector<Bytes> datagrams,
                      net::PeerAddr dest) {
  if (datagrams.empty()) return;
  auto life = control->lifecycle.lock();
  if (!life || life->shutting_down()) return;
  (void)life->scope().spawn(retransmit(control, std::move(datagrams), std::move(dest)));
}

}  // namespace zor::mesh::streams
