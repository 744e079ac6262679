#include "net/session/handshake.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in some coroutines of this file (a known false positive: both sides
// are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <mutex>

#include "net/session/timers.h"
#include "platform/random.h"
#include "rt/sync.h"
#include "rt/time.h"
#include "wire/builder.h"

namespace zor::net::session {

namespace {

using Outcome = Result<HandshakeOutcome, HandshakeError>;

// What the driver task and the receive loop share for one handshake: the
// Noise state (used by the taker on the loop; by the driver only before it
// registers and between attempts) and the result, announced through
// `done`. The lock is held only for one Noise step or one look.
struct InitiatorShared {
  explicit InitiatorShared(wire::NoiseHandshake n) : noise(std::move(n)) {}
  std::mutex lock;
  wire::NoiseHandshake noise;
  std::optional<Outcome> result;  // set once; the Noise state is spent then
  uint64_t attempt = 1;           // the attempt whose registration is live
  bool displaced = false;         // that registration was displaced
  rt::Notify done;
};

struct ResponderShared {
  ResponderShared(const crypto::Key32& p, crypto::StaticKeypair k) : psk(p), keypair(std::move(k)) {}
  std::mutex lock;
  const crypto::Key32 psk;
  const crypto::StaticKeypair keypair;
  // The state the next message 1 is read with: fresh from the call on and
  // again as each attempt ends; none while a result waits for the driver
  // and once the last attempt ended.
  std::optional<wire::NoiseHandshake> noise;
  std::vector<uint8_t> prologue;
  // The latest message 1 that did not read: its source and the Noise error.
  std::optional<std::pair<SocketAddr, std::string>> last_decryption_failure;
  std::optional<Outcome> result;
  rt::Notify done;
};

// Waits for `done` until `deadline`; true when it was signalled.
rt::Task<bool> wait_done(const rt::Notify& done, SteadyClock::time_point deadline) {
  const auto now = SteadyClock::now();
  if (now >= deadline) co_return false;
  auto r = co_await rt::timeout(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now), done.notified());
  co_return static_cast<bool>(r);
}

// Registers `taker` for the attempt `shared->attempt`; a displacement of
// this registration (and of no later one) fails that attempt.
HandshakeRegistration register_attempt(HandshakeGate& gate, const SocketAddr& peer,
                                       const std::shared_ptr<HandshakeTaker>& taker,
                                       const std::shared_ptr<InitiatorShared>& shared) {
  uint64_t attempt = 0;
  {
    std::lock_guard<std::mutex> lk(shared->lock);
    attempt = shared->attempt;
    shared->displaced = false;
  }
  auto displaced = [weak = std::weak_ptr<InitiatorShared>(shared), attempt] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard<std::mutex> lk(s->lock);
      if (s->attempt != attempt || s->result) return;
      s->displaced = true;
    }
    s->done.notify_one();
  };
  return gate.wait_for(peer, *taker, std::move(displaced));
}

rt::Task<Outcome> drive_initiator(Bytes packet, SocketAddr peer, HandshakeAttempts attempts,
                                  std::shared_ptr<UdpTransport> transport, std::shared_ptr<InitiatorShared> shared,
                                  std::shared_ptr<HandshakeGate> gate, std::shared_ptr<HandshakeTaker> taker,
                                  HandshakeRegistration first) {
  // Each attempt holds its own registration: message 2 is taken while it
  // lives. The first was made by start_initiator.
  std::optional<HandshakeRegistration> registration(std::move(first));
  for (uint64_t n = 1;; ++n) {
    if (!registration) registration.emplace(register_attempt(*gate, peer, taker, shared));
    HandshakeError failure = HandshakeError::connection("handshake timeout");
    if (auto sent = co_await transport->send_raw(packet, peer); !sent) {
      failure = HandshakeError::connection(SendError::failed(sent.error()).display());
    } else {
      const auto deadline = deadline_after(attempts.timeout);
      // Unanswered, the same message 1 goes out again: a copy lost either
      // way, or refused by a busy responder's pacing, costs one gap instead
      // of the attempt. The responder answers a repeat of a message 1 it
      // already answered with the same message 2.
      const uint64_t jitter = platform::random_u64();
      uint64_t repeat = 0;
      auto next_repeat = [&](SteadyClock::time_point from) -> SteadyClock::time_point {
        auto gap = handshake_repeat_gap(repeat, attempts.repeat_first, jitter);
        if (!gap) return deadline;
        return std::min(deadline, from + std::chrono::duration_cast<SteadyClock::duration>(*gap));
      };
      auto repeat_at = next_repeat(SteadyClock::now());
      for (;;) {
        const bool signalled = co_await wait_done(shared->done, repeat_at);
        {
          std::lock_guard<std::mutex> lk(shared->lock);
          if (shared->result || shared->displaced) break;
        }
        // A wake-up left over from an earlier attempt: wait on.
        if (signalled) continue;
        const auto now = SteadyClock::now();
        if (now >= deadline) break;
        if (now < repeat_at) continue;
        (void)co_await transport->send_raw(packet, peer);
        ++repeat;
        repeat_at = next_repeat(SteadyClock::now());
      }
    }
    {
      std::lock_guard<std::mutex> lk(shared->lock);
      if (shared->result) co_return std::move(*shared->result);
      if (shared->displaced) failure = HandshakeError::connection("handshake registration displaced");
      ++shared->attempt;
    }
    registration.reset();
    auto pause = handshake_retry_pause(n, attempts.retries, attempts.retry_step);
    if (!pause) co_return Err(std::move(failure));
    co_await rt::sleep(*pause);
  }
}

// The responder is armed (holds a fresh Noise state) from its registration
// until its last attempt ends, pauses between attempts included: a message 1
// that arrives while it is still listening is read, whenever it comes. (An
// initiator that sent its first message 1 just before the responder
// registered retries on the same clock as the responder's attempts, so its
// every copy would otherwise reach the responder between two attempts.)
void arm(ResponderShared& shared) {
  shared.noise.emplace(wire::NoiseHandshake::responder(shared.psk, shared.keypair, shared.prologue));
}

rt::Task<Outcome> drive_responder(HandshakeAttempts attempts, std::shared_ptr<ResponderShared> shared,
                                  HandshakeRegistration registration) {
  for (uint64_t n = 1;; ++n) {
    (void)co_await wait_done(shared->done, deadline_after(attempts.timeout));
    auto pause = handshake_retry_pause(n, attempts.retries, attempts.retry_step);
    Outcome r = Err(HandshakeError::connection("handshake timeout"));
    {
      std::lock_guard<std::mutex> lk(shared->lock);
      if (shared->result) {
        r = std::move(*shared->result);
        shared->result.reset();
        if (r) co_return r;
      } else if (shared->last_decryption_failure) {
        const auto& [from, why] = *shared->last_decryption_failure;
        HandshakeError e = HandshakeError::connection(
            "handshake timeout (last handshake datagram from (" + from.to_string() + ", " + why +
            ") did not decrypt \xE2\x80\x94 wrong PSK, wrong peer key, or another pairing's msg1)");
        e.cause = HandshakeError::Cause::Undecrypted;
        e.cause_source = from;
        e.cause_detail = why;
        r = Err(std::move(e));
      } else if (auto paced = registration.last_paced_source()) {
        HandshakeError e = HandshakeError::connection(
            "handshake timeout (across this handshake sequence every handshake datagram the responder saw was "
            "dropped before Noise by its pacing budget, most recently one from " +
            paced->to_string() + ")");
        e.cause = HandshakeError::Cause::Paced;
        e.cause_source = *paced;
        r = Err(std::move(e));
      }
      // The next attempt starts from a fresh state at once; the last one
      // leaves the responder disarmed.
      if (pause) {
        arm(*shared);
      } else {
        shared->noise.reset();
      }
    }
    if (!pause) co_return r;
    co_await rt::sleep(*pause);
  }
}

}  // namespace

rt::Task<Outcome> start_initiator(crypto::Key32 psk, crypto::PublicKey32 peer_static, SocketAddr peer,
                                  HandshakeAttempts attempts, std::shared_ptr<UdpTransport> transport,
                                  std::shared_ptr<HandshakeGate> gate, SessionInstaller install,
                                  std::vector<uint8_t> prologue) {
  auto noise = wire::NoiseHandshake::initiator(psk, peer_static, prologue);
  auto msg1 = noise.write_message({});
  if (!msg1) {
    auto failed = [](HandshakeError e) -> rt::Task<Outcome> { co_return Err(std::move(e)); };
    return failed(HandshakeError::connection("write_message failed: " + msg1.error().display()));
  }
  wire::PacketBuilder handshake_builder;
  Bytes packet = handshake_builder.build_handshake(*msg1);
  auto shared = std::make_shared<InitiatorShared>(std::move(noise));

  // On the receive loop: message 2 from the peer.
  auto take = [shared, peer, gate_ref = std::weak_ptr<HandshakeGate>(gate), install = std::move(install)](
                  const Bytes& message, const SocketAddr&) -> std::optional<HandshakeReply> {
    std::lock_guard<std::mutex> lk(shared->lock);
    if (shared->result) return std::nullopt;
    // A message that does not read leaves the state as it was.
    if (!shared->noise.read_message(message.span())) return std::nullopt;
    auto keys = std::move(shared->noise).into_session_keys();
    if (!keys) {
      shared->result.emplace(Err(HandshakeError::fatal("key extraction failed: " + keys.error().display())));
    } else {
      HandshakeOutcome outcome{std::move(*keys), peer, {}, {}};
      install(outcome);
      if (auto g = gate_ref.lock()) g->note_completed(peer, monotonic_nanos());
      shared->result.emplace(std::move(outcome));
    }
    shared->done.notify_one();
    return std::nullopt;
  };
  auto taker = std::make_shared<HandshakeTaker>(std::move(take));
  HandshakeRegistration registration = register_attempt(*gate, peer, taker, shared);
  return drive_initiator(std::move(packet), peer, attempts, std::move(transport), std::move(shared), std::move(gate),
                         std::move(taker), std::move(registration));
}

rt::Task<Outcome> start_responder(crypto::Key32 psk, crypto::StaticKeypair keypair, HandshakeAttempts attempts,
                                  std::shared_ptr<HandshakeGate> gate, SessionInstaller install,
                                  std::vector<uint8_t> prologue, HandshakeGate::Listen mode) {
  auto shared = std::make_shared<ResponderShared>(psk, std::move(keypair));
  shared->prologue = std::move(prologue);
  // Armed before it listens: a message 1 the receive loop hands over before
  // the driver task first runs is read, not dropped.
  arm(*shared);

  // On the receive loop: an admitted message 1 from anywhere.
  auto take = [shared, gate_ref = std::weak_ptr<HandshakeGate>(gate), install = std::move(install)](
                  const Bytes& message, const SocketAddr& from) -> std::optional<HandshakeReply> {
    std::lock_guard<std::mutex> lk(shared->lock);
    if (shared->result || !shared->noise) return std::nullopt;
    wire::NoiseHandshake& noise = *shared->noise;
    if (auto read = noise.read_message(message.span()); !read) {
      shared->last_decryption_failure.emplace(from, read.error().display());
      return std::nullopt;
    }
    auto finish = [&](Outcome r) {
      shared->noise.reset();
      shared->result.emplace(std::move(r));
    };
    auto msg2 = noise.write_message({});
    if (!msg2) {
      finish(Err(HandshakeError::connection("write_message failed: " + msg2.error().display())));
      shared->done.notify_one();
      return std::nullopt;
    }
    wire::PacketBuilder handshake_builder;
    const Bytes answer = handshake_builder.build_handshake(*msg2);
    auto keys = std::move(noise).into_session_keys();
    if (!keys) {
      finish(Err(HandshakeError::fatal("key extraction failed: " + keys.error().display())));
      shared->done.notify_one();
      return std::nullopt;
    }
    HandshakeOutcome outcome{std::move(*keys), from, message, answer};
    install(outcome);
    if (auto g = gate_ref.lock()) {
      g->set_answer(message, answer, from);
      g->note_completed(from, monotonic_nanos());
    }
    finish(std::move(outcome));
    // The driver hears of it once message 2 has left.
    return HandshakeReply{answer, [shared] { shared->done.notify_one(); }};
  };
  HandshakeRegistration registration = gate->listen(std::move(take), mode);
  return drive_responder(attempts, std::move(shared), std::move(registration));
}

}  // namespace zor::net::session
