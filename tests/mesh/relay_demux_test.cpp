// Relay demultiplexing ahead of the classifier: tunnel frames unwrapped to
// a relayed source, relay control messages parsed into their records at
// their exact lengths, everything else from a relay dropped; and a sealed
// packet that came through a relay opens on the session layer's one path
// without being learned as the peer's UDP address.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dispatch_test_util.h"
#include "mesh/dispatch/classifier.h"
#include "mesh/dispatch/dispatch.h"
#include "mesh/dispatch/relay_demux.h"
#include "mesh/inbound.h"
#include "mesh/session/failure_detector.h"
#include "net/session/receive_loop.h"

namespace zor::mesh {
namespace relay_demux_test {

using testing::events_of;
using testing::SessionPair;

const SocketAddr kPeer = SocketAddr::v4({127, 0, 0, 1}, 4000);
const SocketAddr kRelay = SocketAddr::v4({127, 0, 0, 1}, 6000);

// A message of `len` bytes of type `type` whose byte i is i (from byte 1 on).
std::vector<uint8_t> counting(uint8_t type, size_t len) {
    std::vector<uint8_t> d(len);
    for (size_t i = 0; i < len; ++i) d[i] = static_cast<uint8_t>(i);
    if (len > 0) d[0] = type;
    return d;
}

struct Filtered {
    bool taken = false;
    std::vector<uint8_t> datagram;  // what goes on, when not taken
    net::PeerAddr source;
};

struct RelayFixture {
    RelayFixture(size_t capacity = 16) : inbound(std::make_shared<Inbound>(4, 1, 16)) {
        auto [link_, rx] = RelayLink::create(capacity);
        link = link_;
        control = std::move(rx);
        inbound->relay_links->insert(kRelay, link);
        filter = make_datagram_filter(inbound);
    }
    Filtered run(std::vector<uint8_t> d, const SocketAddr& from) {
        BytesMut m;
        m.storage() = std::move(d);
        Filtered f;
        f.source = net::PeerAddr::udp(from);
        f.taken = filter(m, f.source);
        f.datagram.assign(m.data(), m.data() + m.size());
        return f;
    }
    uint64_t count(InboundDrop r) const { return inbound->counters->get(r); }

    std::shared_ptr<Inbound> inbound;
    std::shared_ptr<RelayLink> link;
    rt::mpsc::Receiver<RelayControl> control;
    net::session::DatagramFilter filter;
};

TEST(RelayDemux, TunnelFramesUnwrapOnlyFromARelay) {
    std::vector<uint8_t> session(84, 0);
    session[0] = 0x4F;  // the header magic, little-endian
    session[1] = 0x5A;
    std::vector<uint8_t> frame{0x10, 0x01, 0x02, 0x03, 0x04};
    frame.insert(frame.end(), session.begin(), session.end());

    RelayFixture f;
    // A tunnelled session packet goes on with the relayed source; the id is
    // big-endian.
    auto r = f.run(frame, kRelay);
    EXPECT_FALSE(r.taken);
    EXPECT_EQ(r.datagram, session);
    EXPECT_EQ(r.source, net::PeerAddr::relayed(kRelay, 0x01020304));

    // The same frame from any other address is classified as it is (0x10 is
    // no family of the mesh).
    r = f.run(frame, kPeer);
    EXPECT_TRUE(r.taken);
    EXPECT_EQ(f.count(InboundDrop::UnknownFamily), 1u);
    const auto pass = demux_relay_datagram(frame, net::PeerAddr::udp(kPeer), *f.inbound->relay_links);
    EXPECT_EQ(pass.outcome, RelayDemuxOutcome::PassThrough);
    EXPECT_EQ(pass.source, net::PeerAddr::udp(kPeer));
    // A source that is already relayed is not looked up.
    const auto relayed = net::PeerAddr::relayed(kRelay, 9);
    EXPECT_EQ(demux_relay_datagram(frame, relayed, *f.inbound->relay_links).outcome, RelayDemuxOutcome::PassThrough);

    // A 5-byte frame gives an empty datagram, which the classifier drops as
    // too short.
    r = f.run({0x10, 0, 0, 0, 9}, kRelay);
    EXPECT_TRUE(r.taken);
    EXPECT_EQ(f.count(InboundDrop::TooShort), 1u);
    EXPECT_EQ(f.count(InboundDrop::FromRelay), 0u);

    // From a relay: a mesh packet straight from it, a short frame, an empty
    // datagram and an unknown type are dropped, never classified.
    for (const auto& d : {session, std::vector<uint8_t>{0x10, 1, 2, 3}, std::vector<uint8_t>{},
                          counting(9, 17), counting(0, 2)}) {
        EXPECT_TRUE(f.run(d, kRelay).taken);
    }
    EXPECT_EQ(f.count(InboundDrop::FromRelay), 5u);
    EXPECT_EQ(f.count(InboundDrop::TooShort), 1u);
}

// Bytes 17..32 of a type-2 message hold `ip`, bytes 33..34 the port.
std::vector<uint8_t> type2_with(const std::array<uint8_t, 16>& ip) {
    auto d = counting(2, 35);
    std::memcpy(d.data() + 17, ip.data(), 16);
    return d;
}

TEST(RelayDemux, ControlMessagesAtTheirExactLengthBecomeTheirRecords) {
    // Byte i of each message is i, so every field is its bytes read as listed.
    RelayControl3 r3;
    r3.at1 = 0x04030201;
    r3.at5 = 0x070605;
    r3.at8 = 0x0F0E0D0C0B0A0908;
    r3.at16 = 0x13121110;
    r3.at20 = 0x17161514;
    const uint64_t bits = 0x1F1E1D1C1B1A1918;
    std::memcpy(&r3.at24, &bits, 8);
    r3.at32 = 0x20;
    r3.at33 = 0x21;
    r3.at34 = 0x2322;
    r3.at36 = 0x27262524;
    r3.at40 = 0x2F2E2D2C2B2A2928;
    r3.at48 = 0x30;
    r3.at49 = 0x31;
    r3.at50 = 0x3332;
    for (size_t i = 0; i < 61; ++i) r3.at52[i] = static_cast<uint8_t>(52 + i);

    std::array<uint8_t, 16> v6{};
    for (size_t i = 0; i < 16; ++i) v6[i] = static_cast<uint8_t>(17 + i);
    const std::array<uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1};

    struct Case {
        const char* what;
        std::vector<uint8_t> message;
        RelayControl record;
    };
    const Case cases[] = {
        {"type 1", counting(1, 65),
         RelayControl1{1, 0x0302, 0x07060504, 0x0F0E0D0C0B0A0908, 0x1716151413121110, 0x1F1E1D1C1B1A1918, 0x20}},
        {"type 2 IPv6", counting(2, 35), RelayControl2{1, 0x0302, 0x07060504, 0x0F0E0D0C0B0A0908, 0x10,
                                                      SocketAddr::v6(v6, 0x2122)}},
        {"type 2 mapped", type2_with(mapped), RelayControl2{1, 0x0302, 0x07060504, 0x0F0E0D0C0B0A0908, 0x10,
                                                            SocketAddr::v4({10, 0, 0, 1}, 0x2122)}},
        {"type 3", counting(3, 113), r3},
        {"type 4", counting(4, 19), RelayControl4{0x04030201, 0x0C0B0A0908070605, 0x100F0E0D, 0x1112}},
        {"type 5", counting(5, 33), RelayControl5{1, 0x0302, 0x07060504, 0x0F0E0D0C0B0A0908, 0x10}},
        {"type 6", counting(6, 21), RelayControl6{0x0807060504030201, 0x100F0E0D0C0B0A09, 0x11121314}},
        {"type 7 code 1", {7, 1}, RelayControl7{0}},
        {"type 7 code 4", {7, 4}, RelayControl7{3}},
    };
    RelayFixture f(64);
    for (const auto& c : cases) {
        EXPECT_TRUE(f.run(c.message, kRelay).taken) << c.what;
        auto got = f.control.try_recv();
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(got->index(), c.record.index()) << c.what;
        EXPECT_TRUE(*got == c.record) << c.what;
        // One byte more or less: not a control message.
        auto longer = c.message;
        longer.push_back(0);
        auto shorter = c.message;
        shorter.pop_back();
        EXPECT_TRUE(f.run(longer, kRelay).taken) << c.what;
        EXPECT_TRUE(f.run(shorter, kRelay).taken) << c.what;
        EXPECT_FALSE(f.control.try_recv()) << c.what;
    }
    EXPECT_EQ(f.count(InboundDrop::FromRelay), 2 * std::size(cases));

    // Type 7 takes codes 1..4 only.
    for (uint8_t code : {0, 5, 255}) EXPECT_TRUE(f.run({7, code}, kRelay).taken);
    EXPECT_FALSE(f.control.try_recv());
    EXPECT_EQ(f.count(InboundDrop::FromRelay), 2 * std::size(cases) + 3);
    EXPECT_EQ(f.count(InboundDrop::RelayControlDropped), 0u);
}

TEST(RelayDemux, AFullQueueOrNoSecondSenderDropsAndCounts) {
    RelayFixture f(1);
    EXPECT_TRUE(f.run({7, 2}, kRelay).taken);
    EXPECT_TRUE(f.run({7, 3}, kRelay).taken);  // the queue holds one: lost
    EXPECT_EQ(f.count(InboundDrop::RelayControlDropped), 1u);
    // Type 8 without a second sender is lost too.
    EXPECT_TRUE(f.run(counting(8, 17), kRelay).taken);
    EXPECT_EQ(f.count(InboundDrop::RelayControlDropped), 2u);
    // The loop goes on: the queued record is the first one.
    auto got = f.control.try_recv();
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == RelayControl{RelayControl7{1}});

    // With a second sender, type 8 goes there (until its queue is full).
    auto [tx, rx] = rt::mpsc::bounded<RelayControl8>(1);
    f.link->set_second_sender(std::move(tx));
    EXPECT_TRUE(f.run(counting(8, 17), kRelay).taken);
    EXPECT_TRUE(f.run(counting(8, 17), kRelay).taken);
    EXPECT_EQ(f.count(InboundDrop::RelayControlDropped), 3u);
    auto eight = rx.try_recv();
    ASSERT_TRUE(eight);
    EXPECT_EQ(*eight, (RelayControl8{1, 0x0302, 0x07060504, 0x0F0E0D0C0B0A0908, 0x10}));
    EXPECT_FALSE(f.control.try_recv());  // nothing of type 8 in the first queue
    // A closed queue drops as a full one.
    f.control.close();
    EXPECT_TRUE(f.run({7, 1}, kRelay).taken);
    EXPECT_EQ(f.count(InboundDrop::RelayControlDropped), 4u);
}

TEST(RelayDemux, ASealedPacketThroughARelayOpensWithoutBeingLearnedAsTheDirectAddress) {
    SessionPair pair(net::PeerAddr::udp(kPeer), false);
    auto inbound = std::make_shared<Inbound>(4, 1, 64);
    inbound->relay_links->insert(kRelay, RelayLink::create().first);
    auto book = std::make_shared<PeerAddressBook>();
    auto liveness = std::make_shared<FailureDetector>(FailureDetectorConfig{}, book);
    auto table = std::make_shared<net::session::SessionTable>();
    auto drops = std::make_shared<net::session::SessionDropCounters>();
    net::session::SessionReceiver receiver(table, std::make_shared<net::session::HandshakeGate>(), drops, {},
                                           net::session::kMaxReceiveStreams, make_datagram_filter(inbound));
    SessionHandlerParts parts{inbound, 77, pair.local, nullptr, liveness, nullptr};
    table->insert({pair.local, std::make_shared<InboundSessionHandler>(std::move(parts))});
    auto feed = [&](const Bytes& d, const SocketAddr& from) {
        BytesMut m(d.size());
        m.append(d.span());
        return receiver.handle(std::move(m), from, 0);
    };
    auto ids = [&] {
        std::vector<std::string> out;
        for (auto& e : inbound->queues->poll(0, 100).events) out.push_back(e.id + "=" + std::string(e.raw.view()));
        return out;
    };

    // Heard directly first: its address is learned.
    feed(pair.packet(0, 0, events_of({"direct"})), kPeer);
    ASSERT_EQ(book->get(77), net::PeerAddr::udp(kPeer));

    // Then through the relay, in a tunnel frame.
    const Bytes sealed = pair.packet(0, 1, events_of({"relayed"}));
    std::vector<uint8_t> frame{0x10, 0, 0, 0x01, 0x2C};
    frame.insert(frame.end(), sealed.span().begin(), sealed.span().end());
    EXPECT_FALSE(feed(Bytes::from_vector(std::vector<uint8_t>(frame)), kRelay));
    EXPECT_EQ(ids(), (std::vector<std::string>{"0:0=direct", "1:0=relayed"}));
    EXPECT_EQ(book->get(77), net::PeerAddr::udp(kPeer));  // not the relay's, not relayed
    // The replay window is the session's one: the same frame again is a replay.
    feed(Bytes::from_vector(std::vector<uint8_t>(frame)), kRelay);
    EXPECT_EQ(drops->snapshot().replay, 1u);
    EXPECT_TRUE(ids().empty());

    // A handshake datagram through the relay is not answered on the socket.
    std::vector<uint8_t> hs(wire::HEADER_LEN + 48, 0);
    std::vector<uint8_t> hs_frame{0x10, 0, 0, 0, 1};
    {
        wire::ZorHeader h{};
        h.flags = wire::FLAG_HANDSHAKE;
        h.payload_len = 48;
        h.encode(std::span<uint8_t, wire::HEADER_LEN>(hs.data(), wire::HEADER_LEN));
    }
    hs_frame.insert(hs_frame.end(), hs.begin(), hs.end());
    EXPECT_FALSE(feed(Bytes::from_vector(std::move(hs_frame)), kRelay));
    EXPECT_EQ(drops->snapshot().relayed_handshake, 1u);
}

}  // namespace relay_demux_test
}  // namespace zor::mesh
