#pragma once
// Sessions built by hand for the mesh send and liveness tests: this node
// ("A") on a real UDP socket on 127.0.0.1, and peers that are bare UDP
// sockets holding the other half of a real Noise handshake, so that what A
// sends is received and opened exactly as a peer would.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/x25519.h"
#include "mesh/peer_table.h"
#include "mesh/send/send_context.h"
#include "net/datagram_sender.h"
#include "net/peer_session.h"
#include "net/relay.h"
#include "net/session/handshake_gate.h"
#include "net/session/receive_loop.h"
#include "net/session/sorter.h"
#include "net/udp_transport.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "support/wait.h"
#include "wire/framing.h"
#include "wire/session_keys.h"
#include "support/handshake_keys.h"

namespace zor::mesh::testing {

inline constexpr auto kDeadline = std::chrono::seconds(30);

using ::zor::testing::wait_until;

inline SocketAddr loopback(uint16_t port = 0) { return SocketAddr::v4({127, 0, 0, 1}, port); }

using zor::testing::handshake_keys;

// Keeps every packet the peer opens.
struct Opened final : net::session::SessionHandler {
  struct Packet {
    wire::ZorHeader header;
    std::vector<std::string> events;
  };
  bool on_packet(const wire::ZorHeader& h, wire::ReliabilityMode&, Bytes payload) override {
    Packet p{h, {}};
    for (const Bytes& e : wire::read_events(payload, h.event_count)) p.events.emplace_back(e.view());
    packets.push_back(std::move(p));
    return true;
  }
  std::vector<Packet> packets;
};

// A peer: its socket, its half of the session (to open what A sends), and
// A's half (the session A sends on).
struct Peer {
  uint64_t node_id = 0;
  std::shared_ptr<net::UdpTransport> socket;
  net::PeerAddr addr;
  std::shared_ptr<net::PeerSession> at_a;  // A's session with this peer
  std::shared_ptr<Opened> opened = std::make_shared<Opened>();
  std::shared_ptr<net::session::SessionTable> table = std::make_shared<net::session::SessionTable>();
  std::shared_ptr<net::session::SessionReceiver> receiver;
};

class SessionFixture : public ::testing::Test {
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

  std::shared_ptr<net::UdpTransport> bind() {
    auto t = net::UdpTransport::bind(rt->executor(), loopback(), 1 << 20, 1 << 20);
    EXPECT_TRUE(t) << t.error().display();
    return *t;
  }

  // A peer with a session installed in A's peer table (path kind `kind`).
  Peer add_peer(uint64_t node_id, PeerPathKind kind = PeerPathKind::Direct) {
    Peer p;
    p.node_id = node_id;
    p.socket = bind();
    p.addr = net::PeerAddr::udp(p.socket->local_addr());
    auto [a_keys, peer_keys] = handshake_keys();
    p.at_a = net::PeerSession::create(a_keys, p.addr, 1, false);
    p.table->insert({net::PeerSession::create(peer_keys, net::PeerAddr::udp(a->local_addr()), 1, false), p.opened});
    p.receiver = std::make_shared<net::session::SessionReceiver>(
        p.table, std::make_shared<net::session::HandshakeGate>(), std::make_shared<net::session::SessionDropCounters>());
    install(p, kind);
    return p;
  }
  void install(const Peer& p, PeerPathKind kind = PeerPathKind::Direct) {
    peers->sessions.insert(p.node_id, SessionEntry{p.at_a, p.addr, kind});
    peers->path_index.insert(p.addr, p.node_id);
  }

  // The next datagram the peer receives.
  std::vector<uint8_t> receive(const Peer& p) {
    auto r = run(rt::timeout(kDeadline, p.socket->recv_from()));
    EXPECT_TRUE(r && *r) << "no datagram arrived";
    if (!r || !*r) return {};
    auto span = (**r).data.span();
    return {span.begin(), span.end()};
  }
  // Receives one datagram and opens it as the peer's session would; the
  // packets opened so far.
  const std::vector<Opened::Packet>& receive_and_open(Peer& p) {
    auto d = receive(p);
    BytesMut m(d.size());
    m.append(d);
    p.receiver->handle(std::move(m), a->local_addr(), 0);
    return p.opened->packets;
  }
  // A marker datagram sent straight from A's socket: whatever the peer
  // receives before it was sent before it.
  void send_marker(const Peer& p) {
    auto r = run(a->send_raw(Bytes::copy_from("marker"), *p.addr.udp_addr()));
    ASSERT_TRUE(r);
  }
  bool next_is_marker(const Peer& p) {
    auto d = receive(p);
    return std::string(d.begin(), d.end()) == "marker";
  }

  SendContext context() {
    return SendContext{peers, net::DatagramSender{a, tunnels}, kLocalNode, static_cast<uint32_t>(kLocalNode)};
  }

  static constexpr uint64_t kLocalNode = 0x1122334455667788ULL;
  std::shared_ptr<net::UdpTransport> a = bind();
  std::shared_ptr<net::RelayTunnels> tunnels = std::make_shared<net::RelayTunnels>();
  std::shared_ptr<PeerTable> peers = std::make_shared<PeerTable>(4);
};

}  // namespace zor::mesh::testing
