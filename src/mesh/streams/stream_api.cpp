#include "mesh/streams/stream_api.h"
#include "mesh/streams/stream_types.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "mesh/inbound.h"
#include "mesh/peer_table.h"
#include "mesh/streams/control_traffic.h"
#include "mesh/streams/route_plan.h"
#include "net/batch_packet_count.h"
#include "net/fair_scheduler.h"
#include "net/peer_session.h"
#include "rt/time.h"
#include "wire/builder.h"
#include "wire/header.h"
#include "wire/pool.h"

namespace zor::mesh::streams {
namespace {

// Per-packet overhead a packet's credit cost adds to its framed bytes.
constexpr uint64_t kPacketCreditOverhead = 84;
constexpr auto kFirstBackoff = std::chrono::milliseconds(5);
constexpr auto kBackoffCeiling = std::chrono::milliseconds(200);
// cap eviction of open: no idle limit.
constexpr Duration kNoIdleLimit = Duration::max();

uint32_t credit_cost(uint64_t framed) {
  return static_cast<uint32_t>(std::min<uint64_t>(framed + kPacketCreditOverhead, UINT32_MAX));
}

StreamError error_of(const net::CreditRefusal& r) {
  switch (r.kind) {
    case net::CreditRefusal::Kind::Superseded: return StreamError::superseded();
    case net::CreditRefusal::Kind::NoSuchStream: return StreamError::not_connected();
    case net::CreditRefusal::Kind::NoCredit: break;
  }
  return StreamError::backpressure();
}

// Framed bytes of the batch's first packet.
uint64_t first_packet_framed(const std::vector<Bytes>& batch) {
  uint64_t fill = 0;
  for (const Bytes& p : batch) {
    const uint64_t size = p.size() + wire::LENGTH_PREFIX_LEN;
    if (fill != 0 && fill + size > wire::MAX_PAYLOAD_LEN) break;
    fill += size;
  }
  return fill;
}

// Gives a sequence number back when released or destroyed while it still
// names a session.
struct SequenceGiveBack {
  std::shared_ptr<net::PeerSession> session;
  uint64_t stream_id = 0, epoch = 0, sequence = 0;
  void release() {
    if (auto s = std::exchange(session, nullptr)) s->give_back_sequence(stream_id, epoch, sequence);
  }
  ~SequenceGiveBack() { release(); }
};

struct Batch {
  RoutePlan route;
  std::shared_ptr<net::PeerSession> session;
  std::shared_ptr<net::StreamState> stream;
  SessionEntry entry;
  StreamHandle handle;
  bool reliable = false;
  uint8_t flags = 0;
  bool sent_any = false;
};

// One packet of the batch: credit, build, hand-over, record.
rt::Task<Result<void, StreamError>> send_packet(const StreamSendContext& ctx, Batch& b, wire::PacketBuilder& builder,
                                                std::span<const Bytes> events, uint64_t framed) {
  const uint32_t cost = credit_cost(framed);
  const auto deadline = std::chrono::steady_clock::now() + ctx.stall_budget.to_chrono();
  auto backoff = std::chrono::duration_cast<std::chrono::nanoseconds>(kFirstBackoff);
  const uint64_t stream_id = b.handle.stream_id;
  for (;;) {
    auto taken = b.session->try_reserve_stream_batch(b.handle.session_generation, stream_id, b.handle.epoch, cost, 1,
                                                     b.reliable);
    bool no_room = false;
    if (taken) {
      const uint64_t seq = taken->first_sequence;
      // Until the packet is handed over, an abandoned send (the caller
      // dropped the operation) gives the sequence number back; the credit
      // goes back with the reservation.
      SequenceGiveBack give_back{b.session, stream_id, b.handle.epoch, seq};
      uint8_t flags = b.flags;
      if (b.reliable && b.stream->first_tx_seq() == seq) flags |= FLAG_FIRST_RELIABLE;
      auto packet = builder.build(stream_id, seq, events, flags);
      if (!packet) co_return Err(StreamError::transport(std::string(packet.error().display())));
      const Bytes datagram = datagram_for_route(b.route, *packet);
      Result<void, StreamError> handed{};
      if (b.handle.config.scheduled && ctx.scheduler) {
        if (!ctx.scheduler->enqueue(net::ScheduledPacket{datagram, stream_id, b.entry.addr, false})) no_room = true;
      } else {
        auto sent = co_await ctx.send.sender.send_datagram(b.entry.addr, datagram);
        if (!sent) handed = Err(StreamError::transport("send failed: " + std::string(sent.error().display())));
      }
      if (!no_room && handed) give_back.session = nullptr;
      if (!no_room && handed) {
        if (b.reliable && !b.stream->closed()) {
          auto record =
              wire::make_sent_packet(stream_id, seq, events, flags, builder.channel_hint(), builder.aux_id());
          const uint64_t now = monotonic_nanos();
          b.stream->with_mode([&](wire::ReliabilityMode& m) { wire::on_packet_sent(m, std::move(record), now); });
        }
        taken->credit.disarm();
        b.sent_any = true;
        co_return Result<void, StreamError>{};
      }
      // Not sent: the credit and the number go back to this stream epoch.
      taken->credit.release();
      give_back.release();
      if (!no_room) co_return handed;
    } else if (taken.error().kind != net::CreditRefusal::Kind::NoCredit) {
      co_return Err(error_of(taken.error()));
    }
    // No credit (or a full scheduler queue): nothing sent yet fails at once,
    // else wait for credit within the budget.
    if (!b.sent_any) co_return Err(StreamError::backpressure());
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return Err(StreamError::transport(kCreditStalledText));
    const auto until = std::min(deadline, now + backoff);
    if (no_room) {
      co_await rt::sleep_until(until);
    } else {
      (void)co_await net::wait_for_stream_credit(b.stream, cost, until);
    }
    backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kBackoffCeiling);
  }
}

}  // namespace

std::string StreamError::display() const {
  switch (kind) {
    case Kind::Backpressure: return "stream would block (queue full)";
    case Kind::NotConnected: return "stream not connected";
    case Kind::SessionSuperseded: return "stream's session has been replaced by a successor";
    case Kind::Transport: return "stream transport error: " + text;
    case Kind::EventTooLarge:
      return "stream event of " + std::to_string(size) + " bytes exceeds the " + std::to_string(limit) +
             "-byte per-event limit; nothing was sent";
    case Kind::BatchTooLarge:
      return "stream batch of " + std::to_string(size) + " packets exceeds the " + std::to_string(limit) +
             "-packet window; it can never be sent whole, nothing was sent";
  }
  return {};
}

Result<StreamHandle, bus::AdapterError> open_stream(PeerTable& peers, net::FairScheduler* scheduler,
                                                    uint64_t max_streams, uint64_t peer_node_id, uint64_t stream_id,
                                                    const StreamOpenConfig& config) {
  const std::shared_ptr<net::PeerSession> session = peers.session_of(peer_node_id);
  if (!session) {
    char hex[19];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(peer_node_id));
    return Err(bus::AdapterError::connection(std::string("open_stream: no session for peer ") + hex));
  }
  const uint8_t weight = std::max<uint8_t>(config.fairness_weight, 1);
  const uint64_t epoch = session->ensure_stream(
      stream_id, net::StreamSettings{.reliable = config.reliable, .fairness_weight = weight,
                                     .window_bytes = config.window_bytes});
  if (scheduler) scheduler->register_stream(stream_id, weight);
  if (session->stream_count() > max_streams) (void)session->evict_streams(kNoIdleLimit, max_streams);
  return StreamHandle{peer_node_id, session->incarnation(), stream_id, epoch, config};
}

Result<void, StreamError> close_stream(PeerTable& peers, const StreamHandle& handle) {
  const std::shared_ptr<net::PeerSession> session = peers.session_of(handle.peer_node_id);
  if (!session) return {};
  if (session->incarnation() != handle.session_generation) return Err(StreamError::superseded());
  const std::shared_ptr<net::StreamState> st = session->find_stream(handle.stream_id);
  if (!st) return {};
  if (st->epoch() != handle.epoch) return Err(StreamError::not_connected());
  (void)session->close_stream_if_epoch(handle.stream_id, handle.epoch, monotonic_nanos());
  return {};
}

std::optional<StreamStats> stream_stats(const PeerTable& peers, const Inbound* inbound, uint64_t peer_node_id,
                                        uint64_t stream_id) {
  const std::shared_ptr<net::PeerSession> session = peers.session_of(peer_node_id);
  if (!session) return std::nullopt;
  const std::shared_ptr<net::StreamState> st = session->find_stream(stream_id);
  if (!st) return std::nullopt;
  StreamStats s;
  s.tx_seq = st->tx_seq();
  s.rx_seq = st->rx_seq();
  if (inbound && inbound->stream_handlers) {
    if (auto h = inbound->stream_handlers->get(stream_id); h && *h) s.inbound_pending = (*h)->pending();
  }
  s.last_activity_ns = st->last_activity_ns();
  s.backpressure_events = st->backpressure_events();
  s.credit_grants_received = st->credit_grants_received();
  s.credit_grants_sent = st->credit_grants_sent();
  s.tx_credit_remaining = st->tx_credit_remaining();
  s.tx_window = st->tx_window();
  s.active = !st->closed() && session->active.load(std::memory_order_acquire);
  return s;
}

rt::Task<Result<void, StreamError>> send_on_stream(StreamSendContext ctx, StreamHandle handle,
                                                   std::vector<Bytes> batch) {
  for (const Bytes& p : batch) {
    if (p.size() > STREAM_EVENT_LIMIT) co_return Err(StreamError::too_large(p.size(), STREAM_EVENT_LIMIT));
  }
  std::optional<SessionEntry> entry = ctx.send.peers->entry(handle.peer_node_id);
  if (!entry || !entry->session) co_return Err(StreamError::not_connected());
  if (entry->session->incarnation() != handle.session_generation) co_return Err(StreamError::superseded());
  if (ctx.send.is_partitioned(entry->addr)) co_return Result<void, StreamError>{};

  Batch b;
  b.session = entry->session;
  b.entry = std::move(*entry);
  b.handle = handle;
  b.route = route_plan_for(b.entry, handle.peer_node_id, ctx.send.routing_value);
  b.stream = b.session->find_stream(handle.stream_id);
  if (!b.stream || b.stream->epoch() != handle.epoch) co_return Err(StreamError::not_connected());
  b.reliable = handle.config.reliable || b.stream->first_tx_seq() != UINT64_MAX;
  const uint64_t packets = net::batch_packet_count(batch, false);
  if (b.reliable && packets > 0) {
    // The window bounds the packets in flight: a batch needing more could
    // never be taken whole, however long the caller waited.
    uint64_t window = 0;
    const bool room = b.stream->with_mode([&](wire::ReliabilityMode& m) {
      if (const auto* r = std::get_if<wire::ReliableMode>(&m)) window = r->window();
      const auto free = wire::available_window(m);
      return wire::can_send(m) && (!free || *free >= packets);
    });
    if (window != 0 && packets > window) co_return Err(StreamError::batch_too_large(packets, window));
    if (!room) co_return Err(StreamError::backpressure());
  }
  b.flags = b.reliable ? wire::FLAG_RELIABLE : (handle.config.high ? FLAG_HIGH : 0);

  {
    wire::PooledBuilder builder = b.session->pool().acquire();
    size_t first = 0;
    uint64_t fill = 0;
    for (size_t k = 0; k <= batch.size(); ++k) {
      const uint64_t size = k < batch.size() ? batch[k].size() + wire::LENGTH_PREFIX_LEN : 0;
      if (k > first && (k == batch.size() || fill + size > wire::MAX_PAYLOAD_LEN)) {
        auto r = co_await send_packet(ctx, b, *builder, std::span<const Bytes>(batch).subspan(first, k - first), fill);
        if (!r) co_return r;
        first = k;
        fill = 0;
      }
      fill += size;
    }
  }
  b.session->last_activity_ns.store(coarse_now_nanos(), std::memory_order_relaxed);
  co_return Result<void, StreamError>{};
}

rt::Task<Result<void, StreamError>> send_with_retry(StreamSendContext ctx, StreamHandle handle,
                                                    std::vector<Bytes> batch, uint64_t max_retries) {
  const uint64_t attempts = max_retries == UINT64_MAX ? UINT64_MAX : max_retries + 1;
  auto backoff = std::chrono::duration_cast<std::chrono::nanoseconds>(kFirstBackoff);
  for (uint64_t i = 0; i < attempts; ++i) {
    auto r = co_await send_on_stream(ctx, handle, batch);
    if (r || r.error().kind != StreamError::Kind::Backpressure) co_return r;
    // The pause ends early when the stream gets credit back (the first
    // packet's worth); when credit was not what was missing, it is the
    // whole backoff.
    std::shared_ptr<net::StreamState> stream;
    if (auto session = ctx.send.peers->session_of(handle.peer_node_id)) stream = session->find_stream(handle.stream_id);
    const uint32_t first_cost = credit_cost(first_packet_framed(batch));
    if (stream && stream->epoch() == handle.epoch && !stream->has_credit(first_cost)) {
      (void)co_await net::wait_for_stream_credit(stream, first_cost, std::chrono::steady_clock::now() + backoff);
    } else {
      co_await rt::sleep(backoff);
    }
    backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kBackoffCeiling);
  }
  co_return Err(StreamError::backpressure());
}

}  // namespace zor::mesh::streams
