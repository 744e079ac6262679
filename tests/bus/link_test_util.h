// Helpers for the link adapter tests: fixed keys, link settings on
// 127.0.0.1, and ManualPeer, the far end of a link played by hand with the
// wire layer's own parts, so a test can see and shape every datagram.
#pragma once

#include "support/wait.h"
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bus/config.h"
#include "bus/link_adapter.h"
#include "bus/link_handshake.h"
#include "crypto/x25519.h"
#include "net/peer_session.h"
#include "net/udp_transport.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "wire/builder.h"
#include "wire/header.h"
#include "wire/receive.h"
#include "wire/session_keys.h"

namespace zor::bus::link_testing {

inline constexpr auto kDeadline = std::chrono::seconds(30);

using ::zor::testing::wait_until;

inline std::array<uint8_t, 32> filled(uint8_t v) {
  std::array<uint8_t, 32> a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(v + i);
  return a;
}

// The responder's fixed static keypair.
inline crypto::StaticKeypair responder_keys() {
  return crypto::StaticKeypair::from_secret(crypto::Key32(std::span<const uint8_t, 32>(filled(0x40))));
}

inline SocketAddr loopback(uint16_t port) { return SocketAddr::v4({127, 0, 0, 1}, port); }

inline LinkConfig base_config(LinkRole role, uint16_t peer_port = 9) {
  LinkConfig c;
  c.role = role;
  c.bind_addr = loopback(0);
  c.peer_addr = loopback(peer_port);
  c.psk = filled(0x11);
  const auto kp = responder_keys();
  if (role == LinkRole::Responder) {
    std::array<uint8_t, 32> secret{};
    std::copy(kp.secret_key.data(), kp.secret_key.data() + 32, secret.begin());
    c.static_keypair = StaticKeypair(secret, kp.public_key);
  } else {
    c.peer_static_pubkey = kp.public_key;
  }
  c.handshake_timeout = Duration::from_secs(10);
  c.heartbeat_interval = Duration::from_secs(5);
  c.session_timeout = Duration::from_secs(30);
  return c;
}


class LinkTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::Runtime> rt = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});

  // A timed operation runs as its task.
  template <class T>
  auto run(rt::Timeout<T> t) {
    return run(std::move(t).task());
  }
  template <class T>
  T run(rt::Task<T> t) {
    return rt->block_on(std::move(t));
  }
  std::shared_ptr<LinkAdapter> make(const LinkConfig& c) {
    auto a = LinkAdapter::create(c);
    EXPECT_TRUE(a) << a.error().display();
    return a ? *a : nullptr;
  }
  // Starts init on the runtime and waits until the adapter's socket is bound.
  rt::JoinHandle<AdapterResult> start_init(const std::shared_ptr<LinkAdapter>& a) {
    auto h = rt->spawn([](std::shared_ptr<LinkAdapter> a) -> rt::Task<AdapterResult> {
      co_return co_await a->init();
    }(a));
    EXPECT_TRUE(wait_until([&] { return a->local_addr().has_value(); }));
    return h;
  }
  AdapterResult finish(const rt::JoinHandle<AdapterResult>& h) {
    auto r = run(h.join());
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : Err(AdapterError::fatal("init task failed"));
  }
  // A responder and an initiator adapter, initialised with each other.
  std::pair<std::shared_ptr<LinkAdapter>, std::shared_ptr<LinkAdapter>> pair(LinkConfig responder_cfg,
                                                                             LinkConfig initiator_cfg) {
    auto responder = make(responder_cfg);
    auto pending = start_init(responder);
    initiator_cfg.peer_addr.port = responder->local_addr()->port;
    auto initiator = make(initiator_cfg);
    auto ri = run(initiator->init());
    EXPECT_TRUE(ri) << ri.error().display();
    auto rr = finish(pending);
    EXPECT_TRUE(rr) << rr.error().display();
    return {responder, initiator};
  }
  std::shared_ptr<Batch> batch_of(std::vector<std::string> payloads, uint16_t shard = 0) {
    auto b = std::make_shared<Batch>();
    b->shard_id = shard;
    for (auto& p : payloads) b->events.push_back(BufferedEvent{Bytes::from_string(std::move(p)), 0, shard});
    return b;
  }
  // Polls `a` until `n` events of `shard` are there (from the start).
  std::vector<StoredEvent> poll_n(const std::shared_ptr<LinkAdapter>& a, size_t n, uint16_t shard = 0) {
    std::vector<StoredEvent> got;
    EXPECT_TRUE(wait_until([&] {
      auto r = run(a->poll_shard(shard, std::nullopt, 100000));
      if (r && r->events.size() >= n) got = std::move(r->events);
      return got.size() >= n;
    })) << "expected " << n << " events";
    return got;
  }
};

// The far end of a link, driven by hand.
class ManualPeer {
 public:
  explicit ManualPeer(rt::Runtime& rt) : rt_(rt) {
    auto t = net::UdpTransport::bind(rt.executor(), loopback(0), 1 << 20, 1 << 20);
    EXPECT_TRUE(t);
    transport = *t;
  }

  SocketAddr addr() const { return transport->local_addr(); }

  Bytes message1(const std::array<uint8_t, 32>& psk = filled(0x11)) {
    noise.emplace(wire::NoiseHandshake::initiator(crypto::Key32(std::span<const uint8_t, 32>(psk)),
                                                  responder_keys().public_key, {}));
    auto m = noise->write_message({});
    EXPECT_TRUE(m);
    return wire::PacketBuilder().build_handshake(*m);
  }
  void send(const Bytes& datagram, const SocketAddr& to) {
    auto r = rt_.block_on(transport->send_raw(datagram, to));
    EXPECT_TRUE(r) << r.error().display();
  }
  // A received datagram, frozen: the test reads it, never opens it in place.
  struct Received {
    Bytes data;
    SocketAddr from;
  };
  std::optional<Received> receive(std::chrono::steady_clock::duration limit = kDeadline) {
    auto r = rt_.block_on(rt::timeout(std::chrono::duration_cast<std::chrono::nanoseconds>(limit),
                                      transport->recv_from()));
    if (!r || !*r) return std::nullopt;
    return Received{(**r).data.freeze(), (**r).from};
  }
  // The next datagram that is not a heartbeat.
  std::optional<Received> receive_non_heartbeat() {
    for (;;) {
      auto d = receive();
      if (!d) return d;
      auto p = wire::ZorHeader::parse(d->data);
      if (p && (p->header.flags & wire::FLAG_HEARTBEAT)) continue;
      return d;
    }
  }
  // Reads message 2 and makes the session.
  void complete(const Received& answer, bool reliable = false) {
    auto p = wire::ZorHeader::parse(answer.data);
    ASSERT_TRUE(p);
    ASSERT_TRUE(noise->read_message(p->payload.span()));
    auto keys = std::move(*noise).into_session_keys();
    ASSERT_TRUE(keys);
    session = net::PeerSession::create(*keys, net::PeerAddr::udp(answer.from), 4, reliable);
  }
  // Handshakes with a responder adapter listening at `to`.
  void connect(const SocketAddr& to) {
    send(message1(), to);
    auto answer = receive();
    ASSERT_TRUE(answer);
    complete(*answer);
  }
  Bytes data_packet(uint64_t stream, uint64_t sequence, const std::vector<std::string>& events, uint8_t flags = 0) {
    std::vector<Bytes> ev;
    for (const auto& e : events) ev.push_back(Bytes::copy_from(e));
    auto p = session->pool().acquire()->build(stream, sequence, ev, flags);
    EXPECT_TRUE(p);
    return *p;
  }

  std::shared_ptr<net::UdpTransport> transport;
  std::optional<wire::NoiseHandshake> noise;
  std::shared_ptr<net::PeerSession> session;

 private:
  rt::Runtime& rt_;
};

inline std::vector<std::string> raws(const std::vector<StoredEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.raw.to_string());
  return out;
}
inline std::vector<std::string> ids(const std::vector<StoredEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.id);
  return out;
}

}  // namespace zor::bus::link_testing
