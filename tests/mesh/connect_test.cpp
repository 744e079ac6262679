// Connect and accept between mesh nodes on 127.0.0.1: the handshake over
// the node's session socket, its exact failure texts, and the session
// installation that follows.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "identity/entity.h"
#include "mesh/connect/prologue.h"
#include "mesh/connect/transfer_header.h"
#include "mesh/lifecycle.h"
#include "mesh/liveness.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_table.h"
#include "mesh/session/install.h"
#include "mesh/transport.h"
#include "net/peer_session.h"
#include "net/router.h"
#include "net/routing_table.h"
#include "net/session/session_socket.h"
#include "node_test_util.h"
#include "mesh/session/beacon.h"
#include "support/wait.h"
#include "wire/builder.h"
#include "wire/session_keys.h"

namespace zor::mesh {
namespace connect_test {

using testing::NodeTest;
using zor::testing::wait_until;

constexpr std::string_view kDash = "\xE2\x80\x94";

// A plain UDP socket on 127.0.0.1 standing in for a peer written from the
// wire description alone.
struct RawPeer {
    int fd = -1;
    uint16_t port = 0;
    RawPeer() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~RawPeer() { ::close(fd); }
    SocketAddr addr() const { return SocketAddr::v4({127, 0, 0, 1}, port); }
    void send(const SocketAddr& to, std::span<const uint8_t> bytes) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to.port);
        ASSERT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
                  static_cast<ssize_t>(bytes.size()));
    }
    // The next datagram within `ms`, or nothing.
    std::optional<std::vector<uint8_t>> recv(int ms = 10000) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return std::nullopt;
        std::vector<uint8_t> buf(9000);
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<size_t>(n));
        return buf;
    }
    // The next datagram that is not a beacon (a node announces each new
    // link with a burst of them).
    std::optional<std::vector<uint8_t>> recv_skipping_beacons(int ms = 10000) const {
        for (;;) {
            auto d = recv(ms);
            if (!d || d->size() != kBeaconSize) return d;
        }
    }
};

class ConnectTest : public NodeTest {
protected:
    // Short handshakes: `timeout_ms` per attempt, `retries` attempts, 1 ms
    // back-off steps.
    static MeshNodeConfig config(uint64_t timeout_ms = 2000, uint64_t retries = 3) {
        auto cfg = loopback_config();
        cfg.handshake_timeout = Duration::from_millis(timeout_ms);
        cfg.handshake_retries = retries;
        cfg.timings.handshake_retry_step = Duration::from_millis(1);
        return cfg;
    }
    std::shared_ptr<MeshNode> node(MeshNodeConfig cfg = config(),
                                   identity::EntityKeypair id = identity::EntityKeypair::generate()) {
        auto r = run(MeshNode::create(std::move(id), std::move(cfg)));
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r ? std::move(*r) : nullptr;
    }
    static std::array<uint8_t, 32> key_of(const MeshNode& n) { return n.core()->static_keys.public_key; }

    Result<void, bus::AdapterError> connect(const std::shared_ptr<MeshNode>& from, const MeshNode& to) {
        return run(from->connect(to.local_addr(), key_of(to), to.node_id()));
    }
    rt::JoinHandle<Result<SocketAddr, bus::AdapterError>> accept_async(const std::shared_ptr<MeshNode>& n,
                                                                       uint64_t peer) {
        return rt->spawn(n->accept(peer));
    }
    template <class T>
    T join(const rt::JoinHandle<T>& h) {
        auto r = run(h.join());
        EXPECT_TRUE(r.has_value());
        return std::move(*r);
    }

    // Both tables, the route and the detector agree that `peer` is reached
    // directly at `at`, over exactly one session in the socket's table.
    static void expect_installed(const MeshNode& n, uint64_t peer, const SocketAddr& at) {
        const auto at_addr = net::PeerAddr::udp(at);
        auto entry = n.peers()->entry(peer);
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->kind, PeerPathKind::Direct);
        EXPECT_TRUE(entry->addr == at_addr);
        EXPECT_EQ(n.peers()->node_at(at_addr), peer);
        EXPECT_EQ(n.transport()->socket->sessions()->size(), n.peers()->sessions.len());
        auto hop = n.transport()->router->routes()->lookup(peer);
        ASSERT_TRUE(hop.has_value());
        EXPECT_TRUE(*hop == at_addr);
        auto alive = n.liveness()->detector->entry(peer);
        ASSERT_TRUE(alive.has_value());
        EXPECT_EQ(alive->session_id, entry->session->session_id());
        EXPECT_TRUE(n.liveness()->addresses->get(peer) == at_addr);
    }
};

// The prologue laid out by hand: label, then the low 32 bits of each id.
std::array<uint8_t, 32> prologue_by_hand(uint64_t initiator, uint64_t responder) {
    std::array<uint8_t, 32> p{};
    std::memcpy(p.data(), "zor-handshake-v1", 16);
    for (int i = 0; i < 4; ++i) {
        p[16 + i] = static_cast<uint8_t>(initiator >> (8 * i));
        p[24 + i] = static_cast<uint8_t>(responder >> (8 * i));
    }
    return p;
}

TEST(HandshakePrologue, LabelThenTheLowHalvesOfBothIds) {
    struct Case {
        uint64_t initiator, responder;
    };
    for (Case c : {Case{1, 2}, Case{0x1122334455667788, 0x99AABBCCDDEEFF00}, Case{UINT64_MAX, 0}}) {
        EXPECT_EQ(handshake_prologue(c.initiator, c.responder), prologue_by_hand(c.initiator, c.responder));
    }
    // The upper halves never enter; the lower ones and the order do.
    EXPECT_EQ(handshake_prologue(0xAAAA'0000'0000'0001, 2), handshake_prologue(0xBBBB'0000'0000'0001, 2));
    EXPECT_NE(handshake_prologue(1, 2), handshake_prologue(3, 2));
    EXPECT_NE(handshake_prologue(1, 2), handshake_prologue(2, 1));
}

TEST(TransferHeader, FoundCarriesTheLengthAsLeb128AndNotFoundIsOneByte) {
    using V = std::vector<uint8_t>;
    EXPECT_EQ(write_transfer_header(TransferHeader::found(300)), (V{0x00, 0xAC, 0x02}));
    EXPECT_EQ(write_transfer_header(TransferHeader::found(0)), (V{0x00, 0x00}));
    EXPECT_EQ(write_transfer_header(TransferHeader::not_found()), (V{0x01}));
    const V max = write_transfer_header(TransferHeader::found(UINT64_MAX));
    EXPECT_EQ(max, (V{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
}

// Keys of a made-up finished handshake with session id `id`.
wire::SessionKeys keys_for(uint64_t id) {
    wire::SessionKeys k;
    std::array<uint8_t, 32> b{};
    b[0] = static_cast<uint8_t>(id);
    k.tx_key = crypto::Key32(b);
    b[1] = 1;
    k.rx_key = crypto::Key32(b);
    k.session_id = id;
    return k;
}

TEST_F(ConnectTest, InstallationReplacesOnlyWhatItWasAskedToAndFollowsThePeersPath) {
    auto n = node();
    ASSERT_TRUE(n);
    constexpr uint64_t kPeer = 77;
    const auto at = net::PeerAddr::udp(SocketAddr::v4({127, 0, 0, 1}, 40001));
    const auto relay = net::PeerAddr::udp(SocketAddr::v4({127, 0, 0, 1}, 40002));
    auto& routes = *n->transport()->router->routes();
    const auto& table = *n->transport()->socket->sessions();

    // Replace-only with nothing to replace: nothing changes.
    auto none = install_session(*n, kPeer, PeerPath::direct(at), keys_for(1), true, 1);
    EXPECT_FALSE(none.installed);
    EXPECT_EQ(none.session_id, 1u);
    EXPECT_FALSE(n->peers()->entry(kPeer).has_value());
    EXPECT_EQ(routes.route_count(), 0);
    EXPECT_EQ(table.size(), 0u);

    auto first = install_session(*n, kPeer, PeerPath::direct(at), keys_for(1));
    ASSERT_TRUE(first.installed);
    EXPECT_EQ(routes.entry(kPeer)->learned_route->origin, kPeer);
    EXPECT_EQ(first.route_stamp, routes.entry(kPeer)->stamp);
    // Replace-only naming another session than the current one: refused.
    EXPECT_FALSE(install_session(*n, kPeer, PeerPath::direct(at), keys_for(2), true, 99).installed);
    EXPECT_EQ(n->peers()->session_of(kPeer)->session_id(), 1u);
    // Naming the current one: replaced, the old one out of the socket's table.
    ASSERT_TRUE(install_session(*n, kPeer, PeerPath::direct(at), keys_for(2), true, 1).installed);
    EXPECT_EQ(n->peers()->session_of(kPeer)->session_id(), 2u);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.snapshot().first.front().session->session_id(), 2u);

    // Now reached through a relay: the learned route and the direct path go,
    // the static route names the relay.
    PeerPath via{PeerPathKind::Routed, relay, std::nullopt};
    auto routed = install_session(*n, kPeer, via, keys_for(3));
    ASSERT_TRUE(routed.installed);
    auto entry = routes.entry(kPeer);
    ASSERT_TRUE(entry.has_value());
    EXPECT_FALSE(entry->learned_route.has_value());
    ASSERT_TRUE(entry->static_route.has_value());
    EXPECT_TRUE(entry->static_route->next_hop == relay);
    EXPECT_EQ(routed.route_stamp, entry->stamp);
    EXPECT_FALSE(n->peers()->node_at(at).has_value());
    EXPECT_FALSE(n->peers()->node_at(relay).has_value());  // the relay is someone else
    EXPECT_EQ(n->peers()->entry(kPeer)->kind, PeerPathKind::Routed);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_TRUE(n->peers()->peer_uses_addr(kPeer, relay));
    EXPECT_FALSE(n->peers()->peer_uses_addr(kPeer, at));
}

TEST_F(ConnectTest, ConnectAndAcceptBothWaysBeforeStartAndSeveralAcceptsAtOnce) {
    auto a = node(), b = node(), c = node();
    ASSERT_TRUE(a && b && c);
    EXPECT_FALSE(b->transport()->socket->receiving());  // idle until the first handshake

    // B expects A and C at once; each message 1 reaches the accept it is for.
    auto b_from_a = accept_async(b, a->node_id());
    auto b_from_c = accept_async(b, c->node_id());
    auto ab = connect(a, *b);
    ASSERT_TRUE(ab.has_value()) << ab.error().display();
    auto cb = connect(c, *b);
    ASSERT_TRUE(cb.has_value()) << cb.error().display();
    auto seen_a = join(b_from_a), seen_c = join(b_from_c);
    ASSERT_TRUE(seen_a.has_value()) << seen_a.error().display();
    ASSERT_TRUE(seen_c.has_value()) << seen_c.error().display();
    EXPECT_EQ(*seen_a, a->local_addr());
    EXPECT_EQ(*seen_c, c->local_addr());
    EXPECT_EQ(b->lifecycle()->accepts_in_flight(), 0u);

    expect_installed(*a, b->node_id(), b->local_addr());
    expect_installed(*b, a->node_id(), a->local_addr());
    expect_installed(*b, c->node_id(), c->local_addr());
    // Both ends derive one session id from the handshake.
    const uint64_t first = a->peers()->session_of(b->node_id())->session_id();
    EXPECT_EQ(b->peers()->session_of(a->node_id())->session_id(), first);
    // A new link is announced by a beacon burst.
    EXPECT_TRUE(zor::testing::wait_until([&] { return a->liveness()->beacons->built_count() >= 1; }));

    // The other way round: B connects, A accepts. The new session replaces
    // the first on both ends and nothing of the first stays behind.
    auto a_from_b = accept_async(a, b->node_id());
    auto ba = connect(b, *a);
    ASSERT_TRUE(ba.has_value()) << ba.error().display();
    auto seen_b = join(a_from_b);
    ASSERT_TRUE(seen_b.has_value()) << seen_b.error().display();
    EXPECT_EQ(*seen_b, b->local_addr());
    const uint64_t second = a->peers()->session_of(b->node_id())->session_id();
    EXPECT_NE(second, first);
    EXPECT_EQ(b->peers()->session_of(a->node_id())->session_id(), second);
    EXPECT_EQ(a->transport()->socket->sessions()->size(), 1u);
    EXPECT_EQ(b->transport()->socket->sessions()->size(), 2u);
    expect_installed(*a, b->node_id(), b->local_addr());
    expect_installed(*b, a->node_id(), a->local_addr());
    EXPECT_EQ(a->liveness()->detector->entry(b->node_id())->heartbeat_count, 2u);
}

TEST_F(ConnectTest, APeerBackFromANewAddressLeavesNoStalePathSessionOrRoute) {
    auto b = node();
    const auto a_id = identity::EntityKeypair::generate();
    auto a1 = node(config(), a_id);
    ASSERT_TRUE(b && a1);
    auto first = accept_async(b, a1->node_id());
    ASSERT_TRUE(connect(a1, *b).has_value());
    ASSERT_TRUE(join(first).has_value());
    const SocketAddr old_addr = a1->local_addr();
    const uint64_t old_session = b->peers()->session_of(a1->node_id())->session_id();
    // A static route of another destination through A's old address.
    constexpr uint64_t kBehindA = 0xD00D;
    b->transport()->router->routes()->add_route(kBehindA, net::PeerAddr::udp(old_addr));

    // The same node id, rebuilt on another port.
    auto a2 = node(config(), a_id);
    ASSERT_TRUE(a2);
    ASSERT_EQ(a2->node_id(), a1->node_id());
    ASSERT_NE(a2->local_addr(), old_addr);
    auto second = accept_async(b, a2->node_id());
    ASSERT_TRUE(connect(a2, *b).has_value());
    ASSERT_TRUE(join(second).has_value());

    expect_installed(*b, a2->node_id(), a2->local_addr());
    EXPECT_FALSE(b->peers()->node_at(net::PeerAddr::udp(old_addr)).has_value());
    EXPECT_NE(b->peers()->session_of(a2->node_id())->session_id(), old_session);
    EXPECT_EQ(b->transport()->socket->sessions()->size(), 1u);
    // Routes that used the old address follow the peer.
    EXPECT_TRUE(*b->transport()->router->routes()->lookup(kBehindA) == net::PeerAddr::udp(a2->local_addr()));
}

TEST_F(ConnectTest, AStartedNodeConnectsToOneThatAccepts) {
    auto a = node(), b = node();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->start().has_value());
    auto waiting = accept_async(b, a->node_id());
    ASSERT_TRUE(connect(a, *b).has_value());
    auto seen = join(waiting);
    ASSERT_TRUE(seen.has_value()) << seen.error().display();
    expect_installed(*a, b->node_id(), b->local_addr());
    expect_installed(*b, a->node_id(), a->local_addr());
    ASSERT_TRUE(b->start().has_value());
    run(a->shutdown());
    run(b->shutdown());
}

TEST_F(ConnectTest, AcceptAfterStartIsRefusedWithItsTextAndSendsNothing) {
    auto b = node();
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->start().has_value());
    auto r = run(b->accept(42));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, bus::AdapterError::Kind::Fatal);
    EXPECT_EQ(r.error().message,
              "Mesh::accept called after start() " + std::string(kDash) +
                  " the dispatch loop is already consuming inbound packets and would race the responder handshake. "
                  "Call accept() for every peer BEFORE invoking start().");
    EXPECT_EQ(b->lifecycle()->accepts_in_flight(), 0u);
    run(b->shutdown());
    EXPECT_EQ(run(b->accept(42)).error().message.rfind("Mesh::accept called after start()", 0), 0u);

    // A node shut down before it ever started takes no handshake either.
    auto c = node();
    ASSERT_TRUE(c);
    run(c->shutdown());
    EXPECT_EQ(run(c->accept(42)).error().display(), "fatal error: MeshNode has been shut down");
    EXPECT_EQ(run(c->connect(b->local_addr(), key_of(*b), b->node_id())).error().display(),
              "fatal error: MeshNode has been shut down");
    EXPECT_FALSE(c->transport()->socket->receiving());
}

TEST_F(ConnectTest, StartIsRefusedWhileAnAcceptWaitsAndSucceedsOnceItReturned) {
    auto b = node(config(300, 1));
    ASSERT_TRUE(b);
    auto waiting = accept_async(b, 7);
    ASSERT_TRUE(wait_until([&] { return b->lifecycle()->accepts_in_flight() == 1; }));
    auto refused = b->start();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, bus::AdapterError::Kind::Fatal);
    EXPECT_FALSE(b->lifecycle()->started());
    auto timed_out = join(waiting);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().display(), "connection error: handshake timeout");
    EXPECT_TRUE(b->start().has_value());
    EXPECT_TRUE(b->lifecycle()->started());
    run(b->shutdown());
}

TEST_F(ConnectTest, Msg1IsOneHandshakeDatagramSentIdenticallyOnEveryAttempt) {
    auto a = node(config(150, 3));
    ASSERT_TRUE(a);
    RawPeer silent;
    const auto peer_key = crypto::StaticKeypair::generate().public_key;
    auto call = rt->spawn(a->connect(silent.addr(), peer_key, 9));
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 3; ++i) {
        auto d = silent.recv();
        ASSERT_TRUE(d.has_value());
        sent.push_back(std::move(*d));
    }
    auto r = join(call);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "connection error: handshake timeout");
    EXPECT_EQ(sent[1], sent[0]);
    EXPECT_EQ(sent[2], sent[0]);
    EXPECT_FALSE(silent.recv(50).has_value());  // three attempts, no more

    // 68-byte header: magic 0x5A4F, version 1, flag 0x10, zeros, the
    // payload length, no events; then msg1 of NK with a psk (48 bytes).
    const auto& d = sent[0];
    ASSERT_EQ(d.size(), 68u + 48u);
    std::vector<uint8_t> header(68, 0);
    header[0] = 0x4F, header[1] = 0x5A, header[2] = 1, header[3] = 0x10, header[64] = 48;
    EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.begin() + 68), header);
    EXPECT_FALSE(a->peers()->session_of(9));
}

TEST_F(ConnectTest, ANewerConnectToTheSameAddressDisplacesTheOlderOnesAttempt) {
    auto a = node(config(5000, 1));
    ASSERT_TRUE(a);
    RawPeer silent;
    const auto peer_key = crypto::StaticKeypair::generate().public_key;
    auto older = rt->spawn(a->connect(silent.addr(), peer_key, 9));
    ASSERT_TRUE(silent.recv().has_value());  // the older one is registered and waits
    auto newer = rt->spawn(a->connect(silent.addr(), peer_key, 9));
    auto r = join(older);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "connection error: handshake registration displaced");
    newer.abort();
}

TEST_F(ConnectTest, AcceptTimeoutNamesTheDatagramThatDidNotDecrypt) {
    auto b = node(config(400, 1));
    auto a = node(config(100, 3));
    ASSERT_TRUE(a && b);
    auto waiting = accept_async(b, a->node_id());
    // An accept listens before it starts the socket's loop: once the loop
    // runs, every msg1 reaches the listener.
    ASSERT_TRUE(wait_until([&] { return b->transport()->socket->receiving(); }));
    // A names another node id for B: its prologue is another pairing's.
    auto wrong = run(a->connect(b->local_addr(), key_of(*b), b->node_id() + 1));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().display(), "connection error: handshake timeout");
    auto r = join(waiting);
    ASSERT_FALSE(r.has_value());
    const std::string text = r.error().display();
    const std::string head = "connection error: handshake timeout (last handshake datagram from " +
                             a->local_addr().to_string() + ": ";
    const std::string tail = " did not decrypt under this pairing's prologue " + std::string(kDash) +
                             " wrong PSK, wrong peer key, or another pairing's msg1)";
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    ASSERT_GT(text.size(), head.size() + tail.size()) << text;  // the Noise error sits between
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    EXPECT_GE(b->transport()->socket->drops().unread, 1u);  // each one counted
    EXPECT_FALSE(b->peers()->session_of(a->node_id()));
}

TEST_F(ConnectTest, AcceptTimeoutNamesThePacingBudgetWhenEveryDatagramWasPaced) {
    auto cfg = config(400, 1);
    cfg.handshake_pacing.total = 0;  // every datagram of a stranger is refused
    auto b = node(cfg);
    auto a = node(config(100, 2));
    ASSERT_TRUE(a && b);
    auto waiting = accept_async(b, a->node_id());
    ASSERT_TRUE(wait_until([&] { return b->transport()->socket->receiving(); }));
    ASSERT_FALSE(connect(a, *b).has_value());
    auto r = join(waiting);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "connection error: handshake timeout (across this accept every handshake datagram the responder saw "
              "was dropped before Noise by its pacing budget, most recently one from " +
                  a->local_addr().to_string() + " " + std::string(kDash) +
                  " under handshake traffic this heavy the peer's msg1 may never have been read)");
    EXPECT_GE(b->transport()->socket->drops().paced_shared, 1u);
}

// msg1 from `initiator_id` to `to`, as a peer builds it from the wire
// description: NK with psk, the prologue by hand, the handshake datagram by
// hand. The initiator's Noise state reads the answer.
struct HandBuiltMsg1 {
    wire::NoiseHandshake noise;
    std::vector<uint8_t> datagram;
};
// The answer `msg2` completes the hand-built handshake, and `node` installed
// the session those keys name for the initiator.
void expect_session_of_answer(const MeshNode& node, uint64_t initiator_id, wire::NoiseHandshake noise,
                              const std::vector<uint8_t>& msg2) {
    ASSERT_TRUE(noise.read_message(std::span<const uint8_t>(msg2).subspan(68)).has_value());
    auto keys = std::move(noise).into_session_keys();
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(node.peers()->session_of(initiator_id)->session_id(), keys->session_id);
}

HandBuiltMsg1 hand_built_msg1(const MeshNode& to, uint64_t initiator_id) {
    auto noise = wire::NoiseHandshake::initiator(to.core()->config.psk, to.core()->static_keys.public_key,
                                                 prologue_by_hand(initiator_id, to.node_id()));
    auto msg1 = noise.write_message({});
    EXPECT_TRUE(msg1.has_value());
    std::vector<uint8_t> datagram(68 + msg1->size(), 0);
    datagram[0] = 0x4F, datagram[1] = 0x5A, datagram[2] = 1, datagram[3] = 0x10;
    datagram[64] = static_cast<uint8_t>(msg1->size());
    std::memcpy(datagram.data() + 68, msg1->data(), msg1->size());
    return {std::move(noise), std::move(datagram)};
}

// A msg1 that reached a node's idle socket before its accept was called is
// read by that accept (the socket's loop starts only once the accept
// listens, and the listening responder is armed at once). Sent once: no
// retry can stand in for it.
TEST_F(ConnectTest, AMsg1ThatReachedAnIdleNodeBeforeItsAcceptIsAnswered) {
    auto b = node(config(10000, 1));
    ASSERT_TRUE(b);
    ASSERT_FALSE(b->transport()->socket->receiving());
    RawPeer initiator;
    constexpr uint64_t kInitiatorId = 0x6161;
    auto [noise, datagram] = hand_built_msg1(*b, kInitiatorId);
    initiator.send(b->local_addr(), datagram);

    auto waiting = accept_async(b, kInitiatorId);
    auto msg2 = initiator.recv();
    ASSERT_TRUE(msg2.has_value());
    auto seen = join(waiting);
    ASSERT_TRUE(seen.has_value()) << seen.error().display();
    EXPECT_EQ(*seen, initiator.addr());
    expect_session_of_answer(*b, kInitiatorId, std::move(noise), *msg2);
}

TEST_F(ConnectTest, ARepeatedMsg1IsAnsweredAgainBeforeAndAfterStart) {
    auto b = node();
    ASSERT_TRUE(b);
    RawPeer initiator;
    constexpr uint64_t kInitiatorId = 0x5151;
    auto [noise, datagram] = hand_built_msg1(*b, kInitiatorId);

    auto waiting = accept_async(b, kInitiatorId);
    std::optional<std::vector<uint8_t>> msg2;
    ASSERT_TRUE(wait_until([&] {
        initiator.send(b->local_addr(), datagram);
        msg2 = initiator.recv(200);
        return msg2.has_value();
    }));
    auto seen = join(waiting);
    ASSERT_TRUE(seen.has_value()) << seen.error().display();
    EXPECT_EQ(*seen, initiator.addr());
    expect_session_of_answer(*b, kInitiatorId, std::move(noise), *msg2);

    // Its msg2 was "lost": the same msg1 again is answered with the same msg2.
    initiator.send(b->local_addr(), datagram);
    EXPECT_EQ(initiator.recv_skipping_beacons(), msg2);
    // Counted once the loop's send returned, which may follow the arrival.
    EXPECT_TRUE(wait_until([&] { return b->transport()->socket->replies_sent() == 1; }));
    ASSERT_TRUE(b->start().has_value());
    initiator.send(b->local_addr(), datagram);
    EXPECT_EQ(initiator.recv_skipping_beacons(), msg2);
    EXPECT_TRUE(wait_until([&] { return b->transport()->socket->replies_sent() == 2; }));
    EXPECT_EQ(b->transport()->socket->sessions()->size(), 1u);  // nothing installed again
    run(b->shutdown());
}

}  // namespace connect_test
}  // namespace zor::mesh
