#include "bus/link_adapter.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in some coroutines of this file (a known false positive: both sides
// are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>

#include "base/duration.h"
#include "bus/link_handshake.h"
#include "net/session/session_socket.h"
#include "net/session/timers.h"
#include "net/udp_transport.h"
#include "rt/join.h"
#include "rt/scope.h"
#include "wire/builder.h"
#include "wire/framing.h"
#include "wire/header.h"
#include "wire/pool.h"
#include "wire/reliability.h"

namespace zor::bus {

// ---- event ids -----------------------------------------------------------

namespace {

std::optional<uint64_t> parse_u64_part(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "{packet}:{index}", written once into the string's own small buffer (at
// most 26 characters; ids of the first 10^7 packets fit without a heap
// allocation).
std::string format_event_id(uint64_t packet, uint32_t index) {
  char buf[32];
  char* end = std::to_chars(buf, buf + 20, packet).ptr;
  *end++ = ':';
  end = std::to_chars(end, buf + sizeof buf, index).ptr;
  return std::string(buf, end);
}

}  // namespace

std::optional<std::pair<uint64_t, uint64_t>> parse_event_id(std::string_view id) {
  const size_t colon = id.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto a = parse_u64_part(id.substr(0, colon));
  auto b = parse_u64_part(id.substr(colon + 1));  // a second colon fails here
  if (!a || !b) return std::nullopt;
  return std::make_pair(*a, *b);
}

bool event_id_after(std::string_view id, std::string_view from_id) {
  auto a = parse_event_id(id);
  auto b = parse_event_id(from_id);
  if (a && b) return *a > *b;
  return id > from_id;
}

// ---- stored events -------------------------------------------------------

// Received events per shard, in arrival order, one entry per packet (its
// events share the packet's opened payload). Each shard has its own lock,
// held only to append one packet or to serve one poll: the receive loop and
// the pollers meet only there.
class LinkInbox {
 public:
  LinkInbox(uint16_t num_shards, size_t max_per_shard)
      : shards_(num_shards == 0 ? 1 : num_shards), max_per_shard_(max_per_shard) {}

  size_t shard_count() const noexcept { return shards_.size(); }

  // Stores one packet's events (`payload` holds them at `events`); false
  // (nothing stored) when they do not fit.
  bool store(uint16_t shard, uint64_t sequence, Bytes payload, std::vector<wire::EventSpan> events) {
    Shard& inbox = shards_[shard];
    std::lock_guard<std::mutex> lk(inbox.lock);
    if (inbox.stored + events.size() > max_per_shard_) {
      refused_.fetch_add(events.size(), std::memory_order_relaxed);
      return false;
    }
    inbox.stored += events.size();
    const uint64_t number = inbox.next_packet++;
    if (events.empty()) return true;  // takes a packet number, holds no event
    inbox.packets.push_back(Packet{number, sequence, std::move(payload), std::move(events), 0, {}});
    return true;
  }

  ShardPollResult poll(uint16_t shard_id, const std::optional<std::string>& from_id, uint64_t limit) {
    ShardPollResult out;
    if (shard_id >= shards_.size()) return out;
    Shard& inbox = shards_[shard_id];
    std::lock_guard<std::mutex> lk(inbox.lock);
    const std::optional<std::pair<uint64_t, uint64_t>> from = from_id ? parse_event_id(*from_id) : std::nullopt;
    if (from_id && !from) {
      poll_by_text(inbox, shard_id, *from_id, limit, out);
    } else {
      if (from) drop_through(inbox, *from);
      const size_t n = static_cast<size_t>(std::min<uint64_t>(limit, inbox.stored));
      out.events.reserve(n);
      for (const Packet& p : inbox.packets) {
        for (uint32_t i = p.first; i < p.events.size() && out.events.size() < n; ++i)
          if (!p.removed(i)) emplace_event(out.events, p, i, shard_id);
        if (out.events.size() == n) break;
      }
      out.has_more = inbox.stored > n;
    }
    if (!out.events.empty()) out.next_id = out.events.back().id;
    return out;
  }

  uint64_t refused() const noexcept { return refused_.load(std::memory_order_relaxed); }

 private:
  // One stored packet: its opened payload, kept whole, and where its events
  // lie in it (an event becomes a Bytes only when a poll hands it out).
  struct Packet {
    uint64_t number = 0;
    uint64_t insertion_ts = 0;
    Bytes payload;
    std::vector<wire::EventSpan> events;
    uint32_t first = 0;       // events before it are gone
    std::vector<bool> gone;   // events after `first` taken out of order (text cursors only)

    bool removed(uint32_t i) const { return i < first || (i < gone.size() && gone[i]); }
    void remove(uint32_t i) {
      if (gone.size() < events.size()) gone.resize(events.size(), false);
      gone[i] = true;
    }
    bool empty() const {
      for (uint32_t i = first; i < events.size(); ++i)
        if (!removed(i)) return false;
      return true;
    }
  };
  struct Shard {
    std::mutex lock;
    std::deque<Packet> packets;  // guarded by lock; numbers grow along it
    size_t stored = 0;           // events held, guarded by lock
    uint64_t next_packet = 0;    // guarded by lock
  };

  static StoredEvent stored_event(const Packet& p, uint32_t i, uint16_t shard_id) {
    const wire::EventSpan e = p.events[i];
    return StoredEvent{format_event_id(p.number, i), shard_id, p.insertion_ts, p.payload.slice(e.offset, e.len),
                       std::nullopt};
  }

  // stored_event built in place at the end of `out` (no temporary to move).
  static void emplace_event(std::vector<StoredEvent>& out, const Packet& p, uint32_t i, uint16_t shard_id) {
    const wire::EventSpan e = p.events[i];
    StoredEvent& ev = out.emplace_back();
    ev.id = format_event_id(p.number, i);
    ev.shard_id = shard_id;
    ev.insertion_ts = p.insertion_ts;
    ev.raw = p.payload.slice(e.offset, e.len);
  }

  // Ids grow along the queue, so what `from` has passed is a prefix: it is
  // dropped, and everything after it stays where it is.
  static void drop_through(Shard& inbox, std::pair<uint64_t, uint64_t> from) {
    while (!inbox.packets.empty()) {
      Packet& p = inbox.packets.front();
      if (p.number > from.first) return;
      const uint64_t through = p.number < from.first ? p.events.size() : std::min<uint64_t>(from.second + 1, p.events.size());
      for (uint32_t i = p.first; i < through; ++i)
        if (!p.removed(i)) --inbox.stored;
      p.first = static_cast<uint32_t>(std::max<uint64_t>(p.first, through));
      if (!p.empty()) return;
      inbox.packets.pop_front();
    }
  }

  // A from_id that is not an id of this adapter compares as text, which
  // need not follow the queue's order: events are looked at from the front
  // until `limit` are collected; those not after from_id are dropped, the
  // collected ones stay.
  static void poll_by_text(Shard& inbox, uint16_t shard_id, const std::string& from_id, uint64_t limit,
                           ShardPollResult& out) {
    bool examined_all = true;
    for (Packet& p : inbox.packets) {
      for (uint32_t i = p.first; i < p.events.size(); ++i) {
        if (p.removed(i)) continue;
        if (out.events.size() >= limit) {
          examined_all = false;
          break;
        }
        StoredEvent ev = stored_event(p, i, shard_id);
        if (event_id_after(ev.id, from_id)) {
          out.events.push_back(std::move(ev));
        } else {
          p.remove(i);
          --inbox.stored;
        }
      }
      if (!examined_all) break;
    }
    std::erase_if(inbox.packets, [](const Packet& p) { return p.empty(); });
    out.has_more = !examined_all;
  }

  std::vector<Shard> shards_;
  size_t max_per_shard_;
  std::atomic<uint64_t> refused_{0};
};

// ---- the session's packets ---------------------------------------------------

namespace {

// A reliable stream of the link never gets a missing packet retransmitted,
// so a gap would stall its receive window for good: past 128 packets (or 32
// gaps) the mode refuses every arrival. The link therefore delivers every
// authenticated, fresh packet except a sequence the stream has already
// delivered.
bool link_delivers(wire::ReliabilityMode& mode, uint64_t sequence) {
  if (wire::on_receive(mode, sequence)) return true;
  const auto* reliable = std::get_if<wire::ReliableMode>(&mode);
  return reliable && !reliable->has_received(sequence);
}

// Opened payloads shorter than this (half a receive block) are stored as
// copies; longer ones share their receive block.
constexpr size_t kLinkCopyBelow = net::RECV_BUFFER_CAPACITY / 2;

// `b`'s bytes in one allocation of exactly their size.
Bytes copy_exact(const Bytes& b) {
  std::shared_ptr<uint8_t[]> buf = std::make_shared_for_overwrite<uint8_t[]>(b.size());
  std::memcpy(buf.get(), b.data(), b.size());
  const uint8_t* data = buf.get();
  return Bytes::from_owner(std::move(buf), data, b.size());
}

// Where the receive loop puts the link session's packets: stream s goes to
// shard s mod num_shards.
class LinkPacketSink final : public net::session::SessionHandler {
 public:
  explicit LinkPacketSink(std::shared_ptr<LinkInbox> inbox) : inbox_(std::move(inbox)) {}

  bool on_packet(const wire::ZorHeader& h, wire::ReliabilityMode& stream, Bytes payload) override {
    // A packet the stream already delivered is not stored again (and is
    // no refusal: it is there once).
    if (!link_delivers(stream, h.sequence)) return true;
    const auto shard = static_cast<uint16_t>(h.stream_id % inbox_->shard_count());
    auto events = wire::event_spans(payload.span(), h.event_count);
    // A stored payload keeps its whole receive block until a poll passes
    // it. A small one is copied out into a buffer of its own size so the
    // block goes back to the pool at once: a peer sending tiny packets
    // then costs the consumer what they carry, not a block each, and the
    // pool keeps lending blocks it already has. Large payloads stay where
    // they were received (no copy).
    if (!events.empty() && payload.size() < kLinkCopyBelow) payload = copy_exact(payload);
    // A refusal is counted by the inbox.
    inbox_->store(shard, h.sequence, std::move(payload), std::move(events));
    return true;
  }

 private:
  std::shared_ptr<LinkInbox> inbox_;
};

}  // namespace

// The link's socket, session and tasks. Replaced whole (never changed) once
// the handshake completed.
struct LinkParts {
  std::shared_ptr<net::session::SessionSocket> socket;
  std::shared_ptr<net::PeerSession> session;  // null until the handshake completed
  SocketAddr peer;
  // The heartbeat task's scope and handle. A bus whose construction failed
  // after init drops the adapter without a shutdown: the scope then cancels
  // and aborts the task, so nothing goes on sending (the socket stops its
  // receive loop the same way).
  std::optional<rt::TaskScope> tasks;
  std::optional<rt::JoinHandle<void>> heartbeat;
};

// How long a shutdown waits for the heartbeat to see its token.
constexpr std::chrono::nanoseconds kLinkStopBound = std::chrono::seconds(1);

// ---- LinkAdapter -----------------------------------------------------------

LinkAdapter::LinkAdapter(const LinkConfig& config)
    : settings_(config),
      received_events_(std::make_shared<LinkInbox>(config.num_shards, kMaxStoredEventsPerShard)),
      heartbeats_sent_(std::make_shared<std::atomic<uint64_t>>(0)) {}

Result<std::shared_ptr<LinkAdapter>, AdapterError> LinkAdapter::create(const LinkConfig& config) {
  if (auto ok = config.validate(); !ok) return Err(AdapterError::fatal("invalid config: " + ok.error()));
  return std::make_shared<LinkAdapter>(config);
}

Result<std::shared_ptr<Adapter>, AdapterError> make_link_adapter(const LinkConfig& config) {
  auto a = LinkAdapter::create(config);
  if (!a) return Err(std::move(a).error());
  return std::shared_ptr<Adapter>(std::move(*a));
}

LinkAdapter::~LinkAdapter() = default;

std::shared_ptr<LinkParts> LinkAdapter::parts() const {
  std::lock_guard<std::mutex> lk(parts_lock_);
  return parts_;
}

rt::Task<AdapterResult> LinkAdapter::init() {
  if (initialized_.load(std::memory_order_acquire)) co_return AdapterResult{};
  // The tasks of a shut-down link stop at once; a restart would be a link
  // that looks initialised and carries nothing.
  if (shut_down_.load(std::memory_order_acquire)) co_return Err(AdapterError::shut_down());

  auto bound = co_await net::UdpTransport::bind(settings_.bind_addr, kLinkSocketBufferSize,
                                                kLinkSocketBufferSize);
  if (!bound) co_return Err(AdapterError::connection("socket creation failed: " + bound.error().display()));
  const auto ex = co_await boost::asio::this_coro::executor;
  auto socket = std::make_shared<net::session::SessionSocket>(*bound);

  // The session is made and installed on the receive loop the moment the
  // handshake completes, before the peer's first packet can be read.
  struct Installed {
    std::mutex lock;
    std::shared_ptr<net::PeerSession> session;  // guarded by lock
  };
  auto installed = std::make_shared<Installed>();
  auto install = [installed, table = socket->sessions(), sink = std::make_shared<LinkPacketSink>(received_events_),
                  pool_size = static_cast<size_t>(settings_.packet_pool_size),
                  reliable = settings_.reliability != LinkReliability::None](const net::session::HandshakeOutcome& o) {
    auto session = net::PeerSession::create(o.keys, net::PeerAddr::udp(o.peer), pool_size, reliable);
    table->insert({session, sink});
    std::lock_guard<std::mutex> lk(installed->lock);
    installed->session = std::move(session);
  };
  // Registered before the loop reads anything and before the address is
  // shown, so a message 1 sent as soon as the port is known is taken.
  auto handshake = run_link_handshake(settings_, socket, std::move(install));
  socket->start(ex);
  {
    auto first = std::make_shared<LinkParts>();
    first->socket = socket;
    std::lock_guard<std::mutex> lk(parts_lock_);
    parts_ = std::move(first);
  }

  auto outcome = co_await std::move(handshake);
  if (!outcome) co_return Err(std::move(outcome).error());
  std::shared_ptr<net::PeerSession> session;
  {
    std::lock_guard<std::mutex> lk(installed->lock);
    session = installed->session;
  }
  if (!session) co_return Err(AdapterError::fatal("handshake completed without a session"));

  auto full = std::make_shared<LinkParts>();
  full->socket = socket;
  full->session = session;
  full->peer = outcome->peer;
  {
    // No suspension from here on: once the heartbeat runs, init cannot be
    // abandoned half-way.
    full->tasks.emplace(ex);
    full->heartbeat.emplace(full->tasks->spawn(net::session::run_heartbeat(
        settings_.heartbeat_interval, outcome->peer, session, socket->transport(), heartbeats_sent_,
        full->tasks->token())));
    std::lock_guard<std::mutex> lk(parts_lock_);
    parts_ = std::move(full);
  }
  initialized_.store(true, std::memory_order_release);
  co_return AdapterResult{};
}

rt::Task<AdapterResult> LinkAdapter::on_batch(std::shared_ptr<const Batch> batch) {
  const std::shared_ptr<LinkParts> p = parts();
  if (!p || !p->session) co_return Err(AdapterError::connection("not connected"));
  const std::shared_ptr<net::PeerSession>& session = p->session;
  const std::shared_ptr<net::UdpTransport>& transport = p->socket->transport();
  const SocketAddr peer = p->peer;

  // Events that cannot fit one packet are found before anything is sent.
  std::optional<wire::PacketError> refused;
  uint64_t refused_count = 0;
  for (const auto& ev : batch->events) {
    if (ev.payload.size() <= wire::MAX_EVENT_LEN) continue;
    if (!refused) refused = wire::PacketError{wire::PacketError::Kind::EventTooLarge, ev.payload.size()};
    ++refused_count;
  }

  const uint64_t stream_id = batch->shard_id;
  auto stream = session->stream_state(stream_id);
  const bool reliable = session->reliable();
  const uint8_t flags = reliable ? wire::FLAG_RELIABLE : 0;
  wire::PooledBuilder builder = session->pool().acquire();

  std::vector<Bytes> pending;
  pending.reserve(64);
  size_t running = 0;
  // Sent packets are not kept for retransmission: the link's peer never
  // acknowledges them (see link_delivers), and a reliable stream keeps what
  // it records until acknowledged, so records would only pile up.
  // Sealed packets go to the socket together (sendmmsg; runs of full
  // packets as one UDP_SEGMENT send), up to kLinkSendBatch at a time, with
  // no coroutine while the socket takes them; what a full socket leaves is
  // sent with a wait.
  constexpr size_t kLinkSendBatch = 64;
  std::vector<net::OutDatagram> sealed;
  sealed.reserve(kLinkSendBatch);
  const auto seal = [&]() -> Result<void, AdapterError> {
    const uint64_t sequence = stream->next_sequence();
    auto packet = builder->build(stream_id, sequence, pending, flags);
    if (!packet) return Err(AdapterError::serialization(packet.error().display()));
    sealed.push_back(net::OutDatagram{std::move(*packet), peer});
    return {};
  };

  for (size_t k = 0, n = batch->events.size(); k <= n; ++k) {
    // k == n: the last packet.
    const size_t len = k < n ? batch->events[k].payload.size() : 0;
    if (k < n && len > wire::MAX_EVENT_LEN) continue;
    if (!pending.empty() && (k == n || running + wire::LENGTH_PREFIX_LEN + len > wire::MAX_PAYLOAD_LEN)) {
      auto r = seal();
      if (!r) co_return Err(std::move(r).error());
      pending.clear();
      running = 0;
    }
    if (!sealed.empty() && (k == n || sealed.size() == kLinkSendBatch)) {
      const net::BatchSent sent = transport->try_send_batch(sealed);
      if (sent.error) co_return Err(AdapterError::connection(net::SendError::failed(*sent.error).display()));
      if (sent.taken < sealed.size()) {
        std::vector<net::OutDatagram> rest(sealed.begin() + static_cast<std::ptrdiff_t>(sent.taken), sealed.end());
        const std::vector<Result<void, net::SendError>> waited =
            co_await transport->send_batch_within(std::move(rest), Duration::max());
        for (const auto& w : waited) {
          if (!w) co_return Err(AdapterError::connection(w.error().display()));
        }
      }
      sealed.clear();
    }
    if (k == n) break;
    pending.push_back(batch->events[k].payload);
    running += wire::LENGTH_PREFIX_LEN + len;
  }
  session->last_activity_ns.store(coarse_now_nanos(), std::memory_order_relaxed);
  builder.reset();

  if (refused) {
    oversized_refused_.fetch_add(refused_count, std::memory_order_relaxed);
    std::string text = refused->display();
    if (refused_count > 1) text += " (" + std::to_string(refused_count) + " events of this batch refused)";
    co_return Err(AdapterError::partly_refused(std::move(text), refused_count));
  }
  co_return AdapterResult{};
}

rt::Task<AdapterResult> LinkAdapter::flush() { co_return AdapterResult{}; }

rt::Task<AdapterResult> LinkAdapter::shutdown() {
  shut_down_.store(true, std::memory_order_release);
  const std::shared_ptr<LinkParts> p = parts();
  if (p) {
    if (p->session) p->session->active.store(false, std::memory_order_release);
    // The heartbeat sees the scope's token where it waits; the receive loop
    // is stopped in the socket.
    if (p->tasks) {
      (void)co_await p->tasks->shutdown(kLinkStopBound);
      (void)co_await p->heartbeat->join();
    }
    co_await p->socket->stop();
  }
  initialized_.store(false, std::memory_order_release);
  co_return AdapterResult{};
}

rt::Task<Result<ShardPollResult, AdapterError>> LinkAdapter::poll_shard(uint16_t shard_id,
                                                                        std::optional<std::string> from_id,
                                                                        uint64_t limit) {
  co_return received_events_->poll(shard_id, from_id, limit);
}

rt::Task<bool> LinkAdapter::is_healthy() {
  if (!initialized_.load(std::memory_order_acquire)) co_return false;
  const std::shared_ptr<LinkParts> p = parts();
  if (!p || !p->session || !p->session->active.load(std::memory_order_acquire)) co_return false;
  const uint64_t last = p->session->last_activity_ns.load(std::memory_order_relaxed);
  if (!net::session::idle_expired(last, coarse_now_nanos(), settings_.session_timeout)) co_return true;
  // Over for good: the heartbeat ends at its next tick.
  p->session->active.store(false, std::memory_order_release);
  co_return false;
}

std::optional<SocketAddr> LinkAdapter::local_addr() const {
  const std::shared_ptr<LinkParts> p = parts();
  if (!p) return std::nullopt;
  return p->socket->transport()->local_addr();
}

std::shared_ptr<net::PeerSession> LinkAdapter::session() const {
  const std::shared_ptr<LinkParts> p = parts();
  return p ? p->session : nullptr;
}

LinkStats LinkAdapter::stats() const {
  LinkStats s;
  s.oversized_events_refused = oversized_refused_.load(std::memory_order_relaxed);
  s.stored_events_refused = received_events_->refused();
  if (const std::shared_ptr<LinkParts> p = parts()) {
    s.handshake_answers_repeated = p->socket->replies_sent();
    s.receive_blocks_made = p->socket->transport()->recv_blocks_made();
    s.dropped = p->socket->drops();
  }
  return s;
}

size_t LinkAdapter::running_tasks() const {
  const std::shared_ptr<LinkParts> p = parts();
  if (!p) return 0;
  return (p->socket->receiving() ? 1 : 0) + (p->heartbeat && !p->heartbeat->is_finished() ? 1 : 0);
}

}  // namespace zor::bus
