#include "net/session/receive_loop.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in some coroutines of this file (a known false positive: both sides
// are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>
#include <vector>

#include "net/peer_addr.h"
#include "net/session/sorter.h"
#include "rt/time.h"
#include "wire/receive.h"

namespace zor::net::session {

using Reason = SessionDropCounters::Reason;

SessionReceiver::SessionReceiver(std::shared_ptr<SessionTable> sessions, std::shared_ptr<HandshakeGate> handshakes,
                                 std::shared_ptr<SessionDropCounters> drops, RelayFrameHandler relay,
                                 size_t max_streams, DatagramFilter filter)
    : table_(std::move(sessions)),
      gate_(std::move(handshakes)),
      drops_(std::move(drops)),
      relay_(std::move(relay)),
      filter_(std::move(filter)),
      max_streams_(max_streams) {
  refresh();
}

void SessionReceiver::refresh() {
  auto changes = table_->changes_since(seen_version_);
  // A session still in the table keeps its streams' receive state.
  auto adopt = [](std::optional<Session>& kept, SessionRegistration r) {
    if (kept && kept->session == r.session) {
      kept->handler = std::move(r.handler);
      return std::move(*kept);
    }
    return Session{std::move(r.session), std::move(r.handler), {}};
  };
  if (changes.whole) {
    boost::unordered_flat_map<uint64_t, Session> next;
    next.reserve(changes.whole->size());
    for (auto& r : *changes.whole) {
      const uint64_t id = r.session->session_id();
      std::optional<Session> kept;
      if (auto old = sessions_.find(id); old != sessions_.end()) kept.emplace(std::move(old->second));
      next.emplace(id, adopt(kept, std::move(r)));
    }
    sessions_ = std::move(next);
  } else {
    for (auto& [id, r] : changes.changed) {
      auto old = sessions_.find(id);
      if (!r) {
        if (old != sessions_.end()) sessions_.erase(old);
        continue;
      }
      std::optional<Session> kept;
      if (old != sessions_.end()) kept.emplace(std::move(old->second));
      sessions_.insert_or_assign(id, adopt(kept, std::move(*r)));
    }
  }
  seen_version_ = changes.version;
}

SessionReceiver::Session* SessionReceiver::find(uint64_t id) {
  if (table_->version() != seen_version_) refresh();
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : &it->second;
}

std::optional<SessionReceiver::Reply> SessionReceiver::handle(BytesMut datagram, const SocketAddr& from,
                                                              uint64_t now_ns) {
  net::PeerAddr source = net::PeerAddr::udp(from);
  if (filter_ && filter_(datagram, source)) return std::nullopt;
  // A datagram that came through a relay: not to be answered on the socket.
  const bool direct = source.is_udp();
  const SortedDatagram sorted = sort_datagram(datagram.span());
  const wire::ZorHeader& h = sorted.header;
  switch (sorted.kind) {
    case DatagramKind::TooShort:
      drops_->count(Reason::TooShort);
      return std::nullopt;
    case DatagramKind::BadHeader:
      drops_->count(Reason::BadHeader);
      return std::nullopt;
    case DatagramKind::RelayFrame:
      if (!direct || !relay_ || !relay_(datagram.freeze(), from)) drops_->count(Reason::Unclaimed);
      return std::nullopt;
    case DatagramKind::Handshake: {
      // The gate keys its state by plain address and answers on the socket;
      // a relayed peer has neither, so its handshakes are not taken here.
      if (!direct) {
        drops_->count(Reason::RelayedHandshake);
        return std::nullopt;
      }
      // The Noise message is the payload as it came (handshake packets are
      // not sealed and carry no tag).
      const Bytes whole = datagram.freeze();
      auto v = gate_->on_handshake(from, whole.slice(wire::HEADER_LEN), now_ns);
      using Kind = HandshakeGate::Verdict::Kind;
      switch (v.kind) {
        case Kind::Taken:
          if (v.reply) return Reply{std::move(v.reply->datagram), from, false, std::move(v.reply->then)};
          return std::nullopt;
        case Kind::Repeated:
          return Reply{std::move(v.reply->datagram), from, true, {}};
        case Kind::PacedShared:
          drops_->count(Reason::PacedShared);
          [[fallthrough]];
        case Kind::Paced:
          drops_->count(Reason::Paced);
          return std::nullopt;
        case Kind::Unclaimed:
          drops_->count(Reason::Unclaimed);
          return std::nullopt;
        case Kind::Unread:
          drops_->count(Reason::Unread);
          return std::nullopt;
      }
      return std::nullopt;
    }
    case DatagramKind::Heartbeat: {
      Session* s = find(h.session_id);
      if (!s) {
        drops_->count(Reason::UnknownSession);
        return std::nullopt;
      }
      if (!(s->session->peer() == source)) {
        drops_->count(Reason::WrongSource);
        return std::nullopt;
      }
      const Bytes whole = datagram.freeze();
      // verify_heartbeat checks the tag before the replay window, so a
      // forged heartbeat never moves the window.
      if (whole.size() != wire::HEADER_LEN + wire::TAG_LEN ||
          !s->session->rx().verify_heartbeat(h, whole.slice(wire::HEADER_LEN))) {
        drops_->count(Reason::FailedOpen);
        return std::nullopt;
      }
      s->session->note_authenticated_receive(coarse_now_nanos());
      if (s->handler) s->handler->on_authenticated(h, source);
      return std::nullopt;
    }
    case DatagramKind::Sealed: {
      Session* s = find(h.session_id);
      if (!s) {
        drops_->count(Reason::UnknownSession);
        return std::nullopt;
      }
      auto payload = wire::open_sealed_in_place(s->session->rx(), h, std::move(datagram));
      if (!payload) {
        drops_->count(payload.error() == wire::ReceiveDrop::Replay ? Reason::Replay : Reason::FailedOpen);
        return std::nullopt;
      }
      const uint64_t now = coarse_now_nanos();
      s->session->note_authenticated_receive(now);
      if (s->handler) s->handler->on_authenticated(h, source);
      auto stream = s->streams.find(h.stream_id);
      if (stream == s->streams.end()) {
        if (s->streams.size() >= max_streams_) {
          drops_->count(Reason::StreamLimit);
          return std::nullopt;
        }
        stream = s->streams
                     .emplace(h.stream_id,
                              wire::make_reliability_mode(s->session->reliable(), IMPLICIT_STREAM_WINDOW))
                     .first;
      }
      if (s->handler) note_batch_handler(s->handler);
      if (!s->handler || !s->handler->on_packet(h, stream->second, std::move(*payload)))
        drops_->count(Reason::RefusedByHandler);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void SessionReceiver::note_batch_handler(const std::shared_ptr<SessionHandler>& handler) {
  if (std::find(batch_handlers_.begin(), batch_handlers_.end(), handler) == batch_handlers_.end()) {
    batch_handlers_.push_back(handler);
  }
}

void SessionReceiver::end_batch() {
  for (const auto& h : batch_handlers_) h->on_batch_end();
  batch_handlers_.clear();
}

namespace {

// Ready datagrams handled in a row before the loop lets other tasks of its
// thread run: a flood cannot starve them.
constexpr unsigned kReadyBurst = 64;

}  // namespace

// Sends one reply, then runs what waits for it (whatever the outcome).
rt::Task<void> send_reply(std::shared_ptr<UdpTransport> transport, SessionReceiver::Reply reply,
                          std::shared_ptr<std::atomic<uint64_t>> replies_sent,
                          std::shared_ptr<SessionDropCounters> drops) {
  auto sent = transport->try_send_raw(reply.datagram, reply.to);
  if (!sent) sent = co_await transport->send_raw(std::move(reply.datagram), reply.to);
  if (!*sent) {
    if (drops) drops->count(SessionDropCounters::ReplyFailed);
  } else if (reply.repeated) {
    replies_sent->fetch_add(1, std::memory_order_relaxed);
  }
  if (reply.then) reply.then();
}

rt::Task<void> run_receive_loop(ReceiveLoopParts p) {
  // One wake-up takes a batch (one recvmmsg). After a full batch more may
  // be queued: the next is taken without a coroutine call. A batch that was
  // not full drained the socket, so the next receive waits for it at once
  // (recv_batch reads once more first, so nothing that came since is left).
  std::vector<Datagram> batch(RECV_BATCH);
  unsigned burst = 0;
  bool drained = true;
  while (!p.stop.is_cancelled()) {
    Result<size_t, IoError> r = size_t{0};
    if (!drained) r = p.transport->try_recv_batch(batch);
    if (r && *r == 0) {
      // Nothing is ready: the batch ended before the wait.
      p.receiver->end_batch();
      r = co_await p.transport->recv_batch(batch);
    }
    drained = !r || *r < batch.size();
    if (!r) {
      // Errors back to back (reset notices of earlier sends, a failing
      // socket) never make the loop spin.
      p.receiver->end_batch();
      co_await rt::sleep(std::chrono::milliseconds(1));
      continue;
    }
    for (size_t i = 0; i < *r; ++i) {
      // The datagram is a block lent from the transport's receive pool and
      // owned by this loop alone: the packet is opened in it.
      Datagram d = std::move(batch[i]);
      auto reply = p.receiver->handle(std::move(d.data), d.from, monotonic_nanos());
      // Sent before the next datagram is handled: a session a handshake
      // just installed answers in order.
      if (reply) co_await send_reply(p.transport, std::move(*reply), p.replies_sent, p.drops);
    }
    // Counted whether or not a wait came between: recv_batch may find
    // datagrams without suspending, and a flood must still let the
    // thread's other tasks run.
    burst += static_cast<unsigned>(*r);
    if (burst >= kReadyBurst) {
      burst = 0;
      p.receiver->end_batch();
      co_await rt::yield_now();
    }
  }
  p.receiver->end_batch();
}

rt::Task<void> run_injected_loop(ReceiveLoopParts p, rt::mpsc::Receiver<InjectedDatagram> queue) {
  while (!p.stop.is_cancelled()) {
    std::optional<InjectedDatagram> item = co_await queue.recv();
    if (!item) co_return;  // closed and drained
    const SocketAddr from = item->from;
    auto reply = p.receiver->handle(std::move(item->data), from, monotonic_nanos());
    item.reset();
    p.receiver->end_batch();
    if (reply) co_await send_reply(p.transport, std::move(*reply), p.replies_sent, p.drops);
  }
}

}  // namespace zor::net::session
