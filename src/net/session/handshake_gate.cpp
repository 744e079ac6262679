#include "net/session/handshake_gate.h"

#include <limits>

#include "net/session/timers.h"

namespace zor::net::session {

namespace {

// The per-address allowance of the shared pacing, with nothing shared.
wire::HandshakePacerConfig per_source_only(wire::HandshakePacerConfig c) {
  c.excess = 0;
  c.total = std::numeric_limits<uint32_t>::max();
  return c;
}

}  // namespace

HandshakeRegistration::HandshakeRegistration(HandshakeRegistration&& o) noexcept
    : gate_(std::move(o.gate_)), id_(std::exchange(o.id_, 0)) {}

HandshakeRegistration& HandshakeRegistration::operator=(HandshakeRegistration&& o) noexcept {
  if (this != &o) {
    if (gate_) gate_->unregister(id_);
    gate_ = std::move(o.gate_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

HandshakeRegistration::~HandshakeRegistration() {
  if (gate_) gate_->unregister(id_);
}

std::optional<SocketAddr> HandshakeRegistration::last_paced_source() const {
  return gate_ ? gate_->last_paced_of(id_) : std::nullopt;
}

HandshakeGate::HandshakeGate(wire::HandshakePacerConfig pacing, uint64_t now_ns)
    : shared_(pacing, now_ns), known_(per_source_only(pacing), now_ns) {}

HandshakeRegistration HandshakeGate::make_registration(uint64_t id) {
  HandshakeRegistration r;
  r.gate_ = shared_from_this();
  r.id_ = id;
  return r;
}

HandshakeRegistration HandshakeGate::wait_for(const SocketAddr& peer, HandshakeTaker taker,
                                              std::function<void()> displaced) {
  auto shared = std::make_shared<HandshakeTaker>(std::move(taker));
  uint64_t id = 0;
  std::function<void()> tell_displaced;
  {
    std::lock_guard<std::mutex> lk(lock_);
    id = next_id_++;
    auto [it, inserted] = initiators_.try_emplace(peer);
    if (!inserted) tell_displaced = std::move(it->second.displaced);
    it->second = Waiter{id, std::move(shared), std::move(displaced)};
  }
  if (tell_displaced) tell_displaced();
  return make_registration(id);
}

HandshakeRegistration HandshakeGate::listen(HandshakeTaker taker, Listen mode) {
  auto shared = std::make_shared<HandshakeTaker>(std::move(taker));
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lk(lock_);
    id = next_id_++;
    if (mode == Listen::Alone) responders_.clear();
    responders_.push_back(Responder{id, std::move(shared), std::nullopt});
  }
  return make_registration(id);
}

void HandshakeGate::unregister(uint64_t id) noexcept {
  std::lock_guard<std::mutex> lk(lock_);
  if (std::erase_if(responders_, [id](const Responder& r) { return r.id == id; }) != 0) return;
  std::erase_if(initiators_, [id](const auto& kv) { return kv.second.id == id; });
}

std::optional<SocketAddr> HandshakeGate::last_paced_of(uint64_t id) const {
  std::lock_guard<std::mutex> lk(lock_);
  for (const Responder& r : responders_)
    if (r.id == id) return r.last_paced;
  return std::nullopt;
}

void HandshakeGate::set_configured_peer(const SocketAddr& peer) {
  std::lock_guard<std::mutex> lk(lock_);
  configured_peer_ = peer;
}

void HandshakeGate::note_completed(const SocketAddr& peer, uint64_t now_ns) {
  std::lock_guard<std::mutex> lk(lock_);
  if (known_until_.size() >= kMaxKnown) {
    std::erase_if(known_until_, [now_ns](const auto& kv) { return kv.second <= now_ns; });
    // Still full of live entries: the oldest-to-expire one makes room.
    if (known_until_.size() >= kMaxKnown) {
      auto oldest = known_until_.begin();
      for (auto it = known_until_.begin(); it != known_until_.end(); ++it)
        if (it->second < oldest->second) oldest = it;
      known_until_.erase(oldest);
    }
  }
  const uint64_t until =
      now_ns > UINT64_MAX - kRecentHandshakeMemoryNs ? UINT64_MAX : now_ns + kRecentHandshakeMemoryNs;
  known_until_.insert_or_assign(peer, until);
}

void HandshakeGate::set_answer(Bytes message, Bytes answer, const SocketAddr& peer) {
  std::lock_guard<std::mutex> lk(lock_);
  auto live = [this](const std::pair<uint64_t, SocketAddr>& e) {
    auto it = answers_.find(e.second);
    return it != answers_.end() && it->second.order == e.first;
  };
  if (answers_.size() >= kMaxAnswers && !answers_.contains(peer)) {
    // The oldest live entry goes; stale ones before it are dropped on the way.
    while (!answer_order_list_.empty()) {
      const auto front = answer_order_list_.front();
      answer_order_list_.pop_front();
      if (live(front)) {
        answers_.erase(front.second);
        break;
      }
    }
  }
  const uint64_t order = answer_order_++;
  // The message is copied out: as received it is a slice of a receive
  // block, which the record would otherwise keep whole.
  answers_.insert_or_assign(peer, Answer{Bytes::copy_from(message.span()), std::move(answer), order});
  answer_order_list_.emplace_back(order, peer);
  if (answer_order_list_.size() > 2 * kMaxAnswers) std::erase_if(answer_order_list_, [&](const auto& e) { return !live(e); });
}

bool HandshakeGate::known_locked(const SocketAddr& a, uint64_t now_ns) {
  if (configured_peer_ && (*configured_peer_ == a)) return true;
  auto it = known_until_.find(a);
  if (it == known_until_.end()) return false;
  if (it->second > now_ns) return true;
  known_until_.erase(it);
  return false;
}

bool HandshakeGate::is_known(const SocketAddr& a, uint64_t now_ns) {
  std::lock_guard<std::mutex> lk(lock_);
  return known_locked(a, now_ns);
}

size_t HandshakeGate::known_count() const {
  std::lock_guard<std::mutex> lk(lock_);
  return known_until_.size();
}

HandshakeGate::Verdict HandshakeGate::on_handshake(const SocketAddr& from, Bytes message, uint64_t now_ns) {
  using Kind = Verdict::Kind;
  std::vector<std::shared_ptr<HandshakeTaker>> takers;
  bool responding = false;
  {
    std::lock_guard<std::mutex> lk(lock_);
    if (auto it = initiators_.find(from); it != initiators_.end()) {
      takers.push_back(it->second.taker);
    } else {
      if (responders_.empty() && answers_.empty()) return {Kind::Unclaimed, std::nullopt};
      const bool known = known_locked(from, now_ns);
      if (!(known ? known_.admit(from, now_ns) : shared_.admit(from, now_ns))) {
        for (Responder& r : responders_) r.last_paced = from;
        return {known ? Kind::Paced : Kind::PacedShared, std::nullopt};
      }
      if (auto a = answers_.find(from); a != answers_.end() && message == a->second.message)
        return {Kind::Repeated, HandshakeReply{a->second.reply, {}}};
      if (responders_.empty()) return {Kind::Unclaimed, std::nullopt};
      responding = true;
      takers.reserve(responders_.size());
      for (const Responder& r : responders_) takers.push_back(r.taker);
    }
  }
  // Outside the lock: a taker may record answers and known addresses. The
  // first taker that answers has the datagram.
  for (const auto& taker : takers) {
    if (auto reply = (*taker)(message, from)) return {Kind::Taken, std::move(reply)};
  }
  return {responding ? Kind::Unread : Kind::Taken, std::nullopt};
}

}  // namespace zor::net::session
