#include "bus/link_adapter.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in some coroutines of this file (a known false positive: both sides
// are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <deque>
#include <thread>

#include "base/duration.h"
#include "base/sharded_map.h"
#include "rt/interval.h"
#include "rt/time.h"
#include "wire/builder.h"
#include "wire/framing.h"
#include "wire/header.h"
#include "wire/pool.h"
#include "wire/receive.h"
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

std::string format_event_id(uint64_t packet, uint32_t index) {
  return std::to_string(packet) + ":" + std::to_string(index);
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

// Received events per shard, in arrival order, each shard under its own
// lock held only to append one packet's events or to serve one poll.
class LinkInbox {
 public:
  explicit LinkInbox(size_t max_per_shard) : shards_(16), max_per_shard_(max_per_shard) {}

  // Stores one packet's events; false (nothing stored) when they do not fit.
  bool store(uint16_t shard, uint64_t sequence, std::vector<Bytes> events) {
    auto inbox = shards_.entry(shard, [](auto& e) { return e.or_insert_with([] { return std::make_shared<Shard>(); }); });
    std::lock_guard<std::mutex> lk(inbox->lock);
    if (inbox->entries.size() + events.size() > max_per_shard_) {
      refused_.fetch_add(events.size(), std::memory_order_relaxed);
      return false;
    }
    const uint64_t packet = inbox->next_packet++;
    for (uint32_t i = 0; i < events.size(); ++i)
      inbox->entries.push_back(Entry{packet, i, sequence, std::move(events[i])});
    return true;
  }

  ShardPollResult poll(uint16_t shard_id, const std::optional<std::string>& from_id, uint64_t limit) {
    ShardPollResult out;
    auto found = shards_.get(shard_id);
    if (!found) return out;
    Shard& inbox = **found;
    std::lock_guard<std::mutex> lk(inbox.lock);
    const std::optional<std::pair<uint64_t, uint64_t>> from = from_id ? parse_event_id(*from_id) : std::nullopt;
    if (from_id && !from) {
      poll_by_text(inbox, shard_id, *from_id, limit, out);
    } else {
      // Ids grow along the queue, so what from_id has passed is a prefix:
      // it is dropped, and the collected entries stay where they are.
      if (from) {
        while (!inbox.entries.empty() && !(position(inbox.entries.front()) > *from)) inbox.entries.pop_front();
      }
      const size_t n = static_cast<size_t>(std::min<uint64_t>(limit, inbox.entries.size()));
      out.events.reserve(n);
      for (size_t i = 0; i < n; ++i) out.events.push_back(stored_event(inbox.entries[i], shard_id));
      out.has_more = inbox.entries.size() > n;
    }
    if (!out.events.empty()) out.next_id = out.events.back().id;
    return out;
  }

  uint64_t refused() const noexcept { return refused_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    uint64_t packet = 0;
    uint32_t index = 0;
    uint64_t insertion_ts = 0;
    Bytes raw;
  };
  struct Shard {
    std::mutex lock;
    std::deque<Entry> entries;  // guarded by lock
    uint64_t next_packet = 0;   // guarded by lock
  };

  static std::pair<uint64_t, uint64_t> position(const Entry& e) { return {e.packet, e.index}; }
  static StoredEvent stored_event(const Entry& e, uint16_t shard_id) {
    return StoredEvent{format_event_id(e.packet, e.index), shard_id, e.insertion_ts, e.raw, std::nullopt};
  }

  // A from_id that is not an id of this adapter compares as text, which
  // need not follow the queue's order: entries are taken off the front one
  // by one, those not after from_id dropped, the collected ones put back.
  static void poll_by_text(Shard& inbox, uint16_t shard_id, const std::string& from_id, uint64_t limit,
                           ShardPollResult& out) {
    std::deque<Entry> kept;
    while (kept.size() < limit && !inbox.entries.empty()) {
      Entry e = std::move(inbox.entries.front());
      inbox.entries.pop_front();
      StoredEvent ev = stored_event(e, shard_id);
      if (!event_id_after(ev.id, from_id)) continue;
      out.events.push_back(std::move(ev));
      kept.push_back(std::move(e));
    }
    out.has_more = !inbox.entries.empty();
    while (!kept.empty()) {
      inbox.entries.push_front(std::move(kept.back()));
      kept.pop_back();
    }
  }

  ShardedMap<uint16_t, std::shared_ptr<Shard>> shards_;
  size_t max_per_shard_;
  std::atomic<uint64_t> refused_{0};
};

// ---- tasks -----------------------------------------------------------------

namespace {

// A reliable stream of the link never gets a missing packet retransmitted,
// so a gap would stall its receive window for good: past 128 packets (or 32
// gaps) the mode refuses every arrival. The link therefore delivers every
// authenticated, fresh packet except a sequence the stream has already
// delivered.
bool link_delivers(wire::ReliabilityMode& mode, uint64_t sequence) {
  if (mode.on_receive(sequence)) return true;
  auto* reliable = dynamic_cast<wire::ReliableMode*>(&mode);
  if (!reliable || sequence < reliable->next_expected()) return false;
  for (const auto& r : reliable->received_ranges())
    if (sequence >= r.start && sequence < r.end) return false;
  return true;
}

struct ReceiveTaskParams {
  std::shared_ptr<net::UdpTransport> transport;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<net::PeerSession> session;
  std::shared_ptr<LinkInbox> inbox;
  uint16_t num_shards = 1;
  // Responder: the message 1 answered at init and its answer (else empty).
  Bytes answered_message;
  Bytes answer_packet;
  std::shared_ptr<LinkHandshakePacer> pacer;
  std::shared_ptr<std::atomic<uint64_t>> answers_repeated;
};

// A handshake packet reaching an established session: answered again only
// when it is the very message 1 this responder answered, from the session's
// peer (its message 2 was lost and the initiator is retrying). It never
// changes the session or its peer.
rt::Task<void> on_handshake_packet(const ReceiveTaskParams& p, const net::Datagram& d, const Bytes& message) {
  if (p.answer_packet.empty() || !(message == p.answered_message)) co_return;
  const SocketAddr* peer = p.session->peer().udp_addr();
  if (!peer || *peer != d.from || !p.pacer->admit(d.from)) co_return;
  if (co_await p.transport->send_raw(p.answer_packet, d.from)) p.answers_repeated->fetch_add(1);
}

void on_sealed_packet(const ReceiveTaskParams& p, wire::ParsedPacket packet) {
  const wire::ZorHeader h = packet.header;
  auto events = wire::open_sealed_packet(p.session->rx(), std::move(packet));
  if (!events) return;
  p.session->note_authenticated_receive(coarse_now_nanos());
  const auto shard = static_cast<uint16_t>(h.stream_id % p.num_shards);
  auto stream = p.session->stream_state(h.stream_id);
  const bool accepted = stream->with_mode([&](wire::ReliabilityMode& m) { return link_delivers(m, h.sequence); });
  stream->note_received(h.sequence);
  if (accepted) p.inbox->store(shard, h.sequence, std::move(*events));
  p.session->last_activity_ns.store(coarse_now_nanos(), std::memory_order_relaxed);
}

rt::Task<void> run_receive_task(ReceiveTaskParams p) {
  while (!p.stop_flag->load(std::memory_order_acquire)) {
    auto r = co_await p.transport->recv_from();
    if (!r) {
      // Ignored, but never in a tight loop.
      co_await rt::sleep(std::chrono::milliseconds(1));
      continue;
    }
    net::Datagram d = std::move(*r);
    auto parsed = wire::ZorHeader::parse(d.data.freeze());
    if (!parsed) continue;
    const wire::ZorHeader& h = parsed->header;
    if (h.flags & wire::FLAG_HANDSHAKE) {
      co_await on_handshake_packet(p, d, parsed->payload);
      continue;
    }
    if (h.session_id != p.session->session_id()) continue;
    if (h.flags & wire::FLAG_HEARTBEAT) {
      const SocketAddr* peer = p.session->peer().udp_addr();
      // An authenticated heartbeat shows the peer alive, like any packet.
      if (peer && *peer == d.from && p.session->rx().verify_heartbeat(h, parsed->payload))
        p.session->note_authenticated_receive(coarse_now_nanos());
      continue;
    }
    on_sealed_packet(p, std::move(*parsed));
  }
}

rt::Task<void> run_heartbeat_task(Duration interval, SocketAddr peer, std::shared_ptr<std::atomic<bool>> stop_flag,
                                  std::shared_ptr<net::PeerSession> session,
                                  std::shared_ptr<net::UdpTransport> transport,
                                  std::shared_ptr<std::atomic<uint64_t>> sent) {
  // The first tick is immediate; a late tick is not made up in a burst.
  rt::Interval ticks(interval, rt::MissedTick::Delay);
  for (;;) {
    co_await ticks.tick();
    if (stop_flag->load(std::memory_order_acquire) || !session->active.load(std::memory_order_acquire)) co_return;
    if (co_await transport->send_raw(wire::build_heartbeat(session->pool()), peer))
      sent->fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

// ---- LinkAdapter -----------------------------------------------------------

LinkAdapter::LinkAdapter(const LinkConfig& config)
    : settings_(config),
      session_timeout_(config.session_timeout),
      received_events_(std::make_shared<LinkInbox>(kMaxStoredEventsPerShard)),
      stop_flag_(std::make_shared<std::atomic<bool>>(false)),
      pacer_(std::make_shared<LinkHandshakePacer>()),
      answers_repeated_(std::make_shared<std::atomic<uint64_t>>(0)),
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

LinkAdapter::~LinkAdapter() {
  // A bus whose construction failed after init drops the adapter without a
  // shutdown: the tasks must not go on holding the socket and sending
  // heartbeats.
  stop_flag_->store(true, std::memory_order_release);
  stop_tasks();
}

void LinkAdapter::stop_tasks() noexcept {
  std::lock_guard<std::mutex> lk(task_handles_lock_);
  for (auto& h : task_handles_) h.abort();
}

rt::Task<AdapterResult> LinkAdapter::init() {
  if (initialized_.load(std::memory_order_acquire)) co_return AdapterResult{};
  // The tasks of a shut-down link stop at once; a restart would be a link
  // that looks initialised and carries nothing.
  if (shut_down_.load(std::memory_order_acquire)) co_return Err(AdapterError::shut_down());

  auto bound = co_await net::UdpTransport::bind(settings_.bind_addr, kLinkSocketBufferSize,
                                                kLinkSocketBufferSize);
  if (!bound) co_return Err(AdapterError::connection("socket creation failed: " + bound.error().display()));
  std::shared_ptr<net::UdpTransport> transport = *bound;
  {
    std::lock_guard<std::mutex> lk(fields_lock_);
    transport_ = transport;
  }

  auto outcome = co_await run_link_handshake(settings_, transport, pacer_);
  if (!outcome) co_return Err(std::move(outcome).error());

  const bool reliable = settings_.reliability != LinkReliability::None;
  auto session = net::PeerSession::create(outcome->keys, net::PeerAddr::udp(outcome->peer),
                                          static_cast<size_t>(settings_.packet_pool_size), reliable);
  {
    std::lock_guard<std::mutex> lk(fields_lock_);
    session_ = session;
  }
  {
    std::unique_lock<std::shared_mutex> lk(session_slot_lock_);
    session_slot_ = session;
  }

  ReceiveTaskParams rp{transport,      stop_flag_, session, received_events_, settings_.num_shards,
                       outcome->answered_message, outcome->answer_packet, pacer_, answers_repeated_};
  const auto ex = co_await boost::asio::this_coro::executor;
  {
    // No suspension from here on: once the tasks exist, init cannot be
    // abandoned half-way.
    std::lock_guard<std::mutex> lk(task_handles_lock_);
    task_handles_.push_back(rt::spawn(ex, run_receive_task(std::move(rp))));
    task_handles_.push_back(rt::spawn(ex, run_heartbeat_task(settings_.heartbeat_interval, outcome->peer, stop_flag_,
                                                             session, transport, heartbeats_sent_)));
  }
  initialized_.store(true, std::memory_order_release);
  co_return AdapterResult{};
}

rt::Task<AdapterResult> LinkAdapter::on_batch(std::shared_ptr<const Batch> batch) {
  std::shared_ptr<net::PeerSession> session;
  std::shared_ptr<net::UdpTransport> transport;
  {
    std::lock_guard<std::mutex> lk(fields_lock_);
    session = session_;
    transport = transport_;
  }
  if (!session) co_return Err(AdapterError::connection("not connected"));
  if (!transport) co_return Err(AdapterError::connection("socket not initialized"));
  const SocketAddr* peer_ptr = session->peer().udp_addr();
  if (!peer_ptr) co_return Err(AdapterError::connection("peer is not a UDP endpoint"));
  const SocketAddr peer = *peer_ptr;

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
  const bool reliable = stream->with_mode([](wire::ReliabilityMode& m) { return m.is_reliable(); });
  const uint8_t flags = reliable ? wire::FLAG_RELIABLE : 0;
  wire::PooledBuilder builder = session->pool().acquire();

  std::vector<Bytes> pending;
  pending.reserve(64);
  size_t running = 0;
  auto send_pending = [&]() -> rt::Task<AdapterResult> {
    const uint64_t sequence = stream->next_sequence();
    auto packet = builder->build(stream_id, sequence, pending, flags);
    if (!packet) co_return Err(AdapterError::serialization(packet.error().display()));
    auto sent = co_await transport->send_raw(std::move(*packet), peer);
    if (!sent) co_return Err(AdapterError::connection(net::SendError::failed(sent.error()).display()));
    if (reliable) {
      auto record = std::make_shared<const wire::SentPacket>(wire::SentPacket{pending, sequence, stream_id, flags});
      stream->with_mode([&](wire::ReliabilityMode& m) { m.on_send(std::move(record)); });
    }
    co_return AdapterResult{};
  };

  for (const auto& ev : batch->events) {
    const size_t len = ev.payload.size();
    if (len > wire::MAX_EVENT_LEN) continue;
    if (!pending.empty() && running + wire::LENGTH_PREFIX_LEN + len > wire::MAX_PAYLOAD_LEN) {
      if (auto r = co_await send_pending(); !r) co_return r;
      pending.clear();
      running = 0;
    }
    pending.push_back(ev.payload);
    running += wire::LENGTH_PREFIX_LEN + len;
  }
  if (!pending.empty()) {
    if (auto r = co_await send_pending(); !r) co_return r;
  }
  session->last_activity_ns.store(coarse_now_nanos(), std::memory_order_relaxed);
  builder.reset();

  if (refused) {
    oversized_refused_.fetch_add(refused_count, std::memory_order_relaxed);
    std::string text = refused->display();
    if (refused_count > 1) text += " (" + std::to_string(refused_count) + " events of this batch refused)";
    co_return Err(AdapterError::serialization(std::move(text)));
  }
  co_return AdapterResult{};
}

rt::Task<AdapterResult> LinkAdapter::flush() { co_return AdapterResult{}; }

rt::Task<AdapterResult> LinkAdapter::shutdown() {
  shut_down_.store(true, std::memory_order_release);
  stop_flag_->store(true, std::memory_order_release);
  {
    std::unique_lock<std::shared_mutex> lk(session_slot_lock_);
    if (auto s = std::exchange(session_slot_, nullptr)) s->active.store(false, std::memory_order_release);
  }
  std::vector<rt::JoinHandle<void>> handles;
  {
    std::lock_guard<std::mutex> lk(task_handles_lock_);
    handles.swap(task_handles_);
  }
  // The stop signal: a task waiting for a datagram or a tick stops there;
  // one that is busy stops at its next wait.
  for (auto& h : handles) h.abort();
  for (auto& h : handles) (void)co_await h.join();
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
  const uint64_t timeout_ns = session_timeout_.as_nanos_saturating();
  {
    std::shared_lock<std::shared_mutex> lk(session_slot_lock_);
    if (!session_slot_) co_return false;
    const uint64_t now = coarse_now_nanos();
    const uint64_t last = session_slot_->last_activity_ns.load(std::memory_order_relaxed);
    if (now <= last || now - last <= timeout_ns) co_return session_slot_->active.load(std::memory_order_acquire);
  }
  std::unique_lock<std::shared_mutex> lk(session_slot_lock_);
  if (auto s = std::exchange(session_slot_, nullptr)) s->active.store(false, std::memory_order_release);
  co_return false;
}

std::optional<SocketAddr> LinkAdapter::local_addr() const {
  std::lock_guard<std::mutex> lk(fields_lock_);
  if (!transport_) return std::nullopt;
  return transport_->local_addr();
}

std::shared_ptr<net::PeerSession> LinkAdapter::session() const {
  std::lock_guard<std::mutex> lk(fields_lock_);
  return session_;
}

LinkStats LinkAdapter::stats() const {
  return LinkStats{oversized_refused_.load(std::memory_order_relaxed), received_events_->refused(),
                   answers_repeated_->load(std::memory_order_relaxed)};
}

size_t LinkAdapter::running_tasks() const {
  std::lock_guard<std::mutex> lk(task_handles_lock_);
  return static_cast<size_t>(
      std::count_if(task_handles_.begin(), task_handles_.end(), [](const auto& h) { return !h.is_finished(); }));
}

}  // namespace zor::bus
