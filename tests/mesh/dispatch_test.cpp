// The node's receive side without sockets: the classifier's families, the
// event batch split and sender identification, the channel handler index,
// the kinds table, and the per-session dispatch (shard routing, bounded
// queues, the hold path, channel delivery) behind the real session layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "dispatch_test_util.h"
#include "mesh/dispatch/classifier.h"
#include "mesh/dispatch/dispatch.h"
#include "mesh/dispatch/sender.h"
#include "mesh/inbound.h"
#include "mesh/peer_table.h"
#include "net/session/receive_loop.h"
#include "wire/header.h"

namespace zor::mesh {
namespace dispatch_test {

using testing::events_of;
using testing::flipped;
using testing::SessionPair;

const SocketAddr kPeer = SocketAddr::v4({127, 0, 0, 1}, 4000);

std::vector<uint8_t> sized(size_t n, uint8_t b0 = 0, uint8_t b1 = 0) {
    std::vector<uint8_t> v(n, 0);
    if (n > 0) v[0] = b0;
    if (n > 1) v[1] = b1;
    return v;
}

TEST(InboundClassifier, FamiliesByLengthAndLeadingMark) {
    auto byte63 = [](std::vector<uint8_t> v, uint8_t x) {
        v[63] = x;
        return v;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> d;
        DatagramFamily family;
    } cases[] = {
        {"72 bytes, byte 63 below 4", sized(72, 'X', 'Y'), DatagramFamily::Flood},
        {"72 bytes, byte 63 is 3", byte63(sized(72, 'X', 'Y'), 3), DatagramFamily::Flood},
        {"72 bytes, byte 63 is 4", byte63(sized(72, 'X', 'Y'), 4), DatagramFamily::Other},
        {"72 bytes of header magic", sized(72, 0x4F, 0x5A), DatagramFamily::Session},
        {"72 bytes, RT mark, byte 63 is 4", byte63(sized(72, 'R', 'T'), 4), DatagramFamily::Other},
        {"punch probe", sized(14, 'P', 'H'), DatagramFamily::PunchProbe},
        {"15 bytes starting PH", sized(15, 'P', 'H'), DatagramFamily::Other},
        {"empty", {}, DatagramFamily::TooShort},
        {"one byte", sized(1, 0x4F), DatagramFamily::TooShort},
        {"two bytes of magic", sized(2, 0x4F, 0x5A), DatagramFamily::Session},
        {"routed, 85 bytes", sized(85, 'R', 'T'), DatagramFamily::Other},
        {"routed, 86 bytes", sized(86, 'R', 'T'), DatagramFamily::Routed},
        {"hop-authenticated", sized(30, 'H', 'R'), DatagramFamily::HopAuthenticated},
        {"relay frame from an ordinary source", {0x10, 0, 0, 0, 1, 0xAA}, DatagramFamily::Other},
        {"anything else", sized(40, 'Q', 'Q'), DatagramFamily::Other},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_datagram(c.d), c.family) << c.what;

    // Every family has its row, and only session packets go on into the
    // session layer.
    const auto rows = datagram_families();
    ASSERT_EQ(rows.size(), static_cast<size_t>(DatagramFamily::kCount));
    for (const auto& r : rows) {
        const bool onward = r.family == DatagramFamily::Session;
        EXPECT_EQ(r.action == FamilyAction::ToSessionLayer, onward) << r.name;
    }
}

TEST(InboundClassifier, BlockedSourcesAndRelaysAreSortedOutBeforeTheSessionLayer) {
    auto in = std::make_shared<Inbound>(4, 4, 16);
    auto filter = make_datagram_filter(in);
    const SocketAddr blocked = SocketAddr::v4({127, 0, 0, 1}, 5000);
    const SocketAddr relay = SocketAddr::v4({127, 0, 0, 1}, 6000);
    in->blocked->insert(blocked, 1);
    in->relay_links->insert(relay, RelayLink::create().first);
    auto take = [&](std::vector<uint8_t> d, const SocketAddr& from) {
        BytesMut m;
        m.storage() = std::move(d);
        net::PeerAddr source = net::PeerAddr::udp(from);
        return filter(m, source);
    };
    const auto session = sized(84, 0x4F, 0x5A);
    std::vector<uint8_t> tunnelled{0x10, 0, 0, 0, 7};
    tunnelled.insert(tunnelled.end(), session.begin(), session.end());
    EXPECT_FALSE(take(session, kPeer));                         // onward
    EXPECT_TRUE(take(session, blocked));                        // blocked first
    EXPECT_TRUE(take(session, relay));                          // a mesh packet straight from a relay
    EXPECT_FALSE(take(tunnelled, relay));                       // its tunnel frame goes on
    EXPECT_TRUE(take({0x10, 0, 0, 0, 7, 1, 2}, kPeer));         // not from a relay: no family
    EXPECT_TRUE(take(sized(14, 'P', 'H'), kPeer));              // no punch handler yet
    EXPECT_TRUE(take({7}, kPeer));
    const InboundCounters& c = *in->counters;
    EXPECT_EQ(c.get(InboundDrop::BlockedSource), 1u);
    EXPECT_EQ(c.get(InboundDrop::FromRelay), 1u);
    EXPECT_EQ(c.get(InboundDrop::UnknownFamily), 1u);
    EXPECT_EQ(c.get(InboundDrop::UnclaimedFamily), 1u);
    EXPECT_EQ(c.get(InboundDrop::TooShort), 1u);
}

Bytes batch(std::initializer_list<std::pair<uint32_t, const char*>> events, std::vector<uint8_t> tail = {}) {
    std::vector<uint8_t> v;
    for (auto [declared, text] : events) {
        for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(declared >> (8 * i)));
        v.insert(v.end(), text, text + std::strlen(text));
    }
    v.insert(v.end(), tail.begin(), tail.end());
    return Bytes::from_vector(std::move(v));
}

TEST(EventBatch, SplitKeepsWholeEventsUpToTheCount) {
    struct Case {
        const char* what;
        Bytes body;
        uint16_t count;
        std::vector<std::string> want;
    } cases[] = {
        {"count 3, two events and two stray bytes", batch({{1, "a"}, {2, "bc"}}, {9, 9}), 3, {"a", "bc"}},
        {"second declares more than remains", batch({{1, "a"}, {5, "bc"}}), 2, {"a"}},
        {"count below the events present", batch({{1, "a"}, {1, "b"}}), 1, {"a"}},
        {"empty event", batch({{0, ""}, {1, "z"}}), 2, {"", "z"}},
        {"a huge count reserves nothing it cannot hold", batch({{1, "a"}}), 65535, {"a"}},
        {"empty body", Bytes(), 4, {}},
        {"three length bytes", Bytes::from_vector({1, 0, 0}), 1, {}},
    };
    for (const auto& c : cases) {
        auto got = split_event_batch(c.body, c.count);
        std::vector<std::string> texts;
        for (const auto& e : got) texts.emplace_back(e.view());
        EXPECT_EQ(texts, c.want) << c.what;
    }
}

TEST(SenderIdentification, PathIndexFirstThenTheSessionsThenCached) {
    PeerTable peers(4);
    SessionPair a(net::PeerAddr::udp(kPeer), false), b(net::PeerAddr::udp(kPeer), false);
    const auto at = net::PeerAddr::udp(kPeer);
    const auto moved = net::PeerAddr::udp(SocketAddr::v4({127, 0, 0, 1}, 4100));
    peers.sessions.insert(11, SessionEntry{a.local, at, PeerPathKind::Direct});
    peers.sessions.insert(22, SessionEntry{b.local, moved, PeerPathKind::Direct});
    peers.path_index.insert(at, 11);

    SenderCache c1;
    EXPECT_EQ(identify_sender(at, a.local->session_id(), peers, c1), 11u);
    // From an indexed address but another peer's session: the peer that moved.
    SenderCache c2;
    EXPECT_EQ(identify_sender(at, b.local->session_id(), peers, c2), 22u);
    SenderCache c3;
    EXPECT_EQ(identify_sender(at, 999, peers, c3), std::nullopt);
    // The cache answers without looking again.
    peers.sessions.remove(11);
    EXPECT_EQ(identify_sender(at, a.local->session_id(), peers, c1), 11u);

    // The peer 22 is at `moved` per its session, but the index does not say so.
    EXPECT_FALSE(peer_is_where_its_session_says(22, peers, std::nullopt));
    peers.path_index.insert(moved, 22);
    EXPECT_TRUE(peer_is_where_its_session_says(22, peers, std::nullopt));
    EXPECT_TRUE(peer_is_where_its_session_says(22, peers, PeerState::healthy));
    EXPECT_FALSE(peer_is_where_its_session_says(22, peers, PeerState::suspected));
    EXPECT_FALSE(peer_is_where_its_session_says(33, peers, std::nullopt));

    EXPECT_FALSE(path_change_acceptable(22, moved, moved, peers, std::nullopt));  // same path
    EXPECT_TRUE(path_change_acceptable(22, at, moved, peers, std::nullopt));
    EXPECT_FALSE(path_change_acceptable(22, moved, at, peers, std::nullopt));      // `at` is 11's
    EXPECT_FALSE(path_change_acceptable(22, at, moved, peers, PeerState::failed));

    EXPECT_FALSE(optional_paths_differ(std::nullopt, std::nullopt));
    EXPECT_TRUE(optional_paths_differ(at, std::nullopt));
    EXPECT_TRUE(optional_paths_differ(std::nullopt, at));
    EXPECT_FALSE(optional_paths_differ(at, at));
    EXPECT_TRUE(optional_paths_differ(at, net::PeerAddr::relayed(kPeer, 1)));
}

struct RecordingChannel final : ChannelHandler {
    void on_channel_event(ChannelEvent e) override { got.push_back(std::move(e)); }
    std::vector<ChannelEvent> got;
};

TEST(ChannelHandlerIndex, SharedHintsRemovalAndIds) {
    ChannelHandlerIndex index(4);
    const uint64_t h1 = 0x1111'0000'0000'ABCD, h2 = 0x2222'0000'0000'ABCD;
    auto c1 = std::make_shared<RecordingChannel>(), c2 = std::make_shared<RecordingChannel>();
    const auto id1 = index.add(h1, c1);
    const auto id2 = index.add(h2, c2);
    ASSERT_TRUE(id1 && id2);
    EXPECT_LT(*id1, *id2);
    EXPECT_FALSE(index.add(h1, c2));  // one registration per channel
    ASSERT_TRUE(index.lookup(0xABCD));
    EXPECT_EQ(index.lookup(0xABCD)->size(), 2u);

    EXPECT_EQ(index.remove(h1, *id2), nullptr);  // right hash, wrong id
    EXPECT_EQ(index.remove(0x9999, *id1), nullptr);
    EXPECT_EQ(index.remove(h1, *id1), c1);
    EXPECT_EQ(index.remove(h1, *id1), nullptr);  // twice
    EXPECT_TRUE(index.has_hint(0xABCD));         // h2 still there
    EXPECT_TRUE(index.serves(h2));
    EXPECT_FALSE(index.serves(h1));
    EXPECT_EQ(index.remove(h2, *id2), c2);
    EXPECT_FALSE(index.has_hint(0xABCD));        // the last one takes the hint along
    const auto id3 = index.add(h1, c1);          // ids are never reused
    ASSERT_TRUE(id3);
    EXPECT_GT(*id3, *id2);
}

TEST(MessageKinds, TheTableGatesAndHandlesAsListed) {
    const uint16_t gated[] = {0x0400, 0x0401, 0x0500, 0x0600, 0x0700, 0x0701, 0x0702, 0x0800,
                              0x0801, 0x0900, 0x0A00, 0x0B00, 0x0B01, 0x0B02, 0x0B03, 0x0C00,
                              0x0C01, 0x0C04, 0x0D00, 0x0D01, 0x0E00, 0x0F00, 0x1000, 0x1100};
    const uint16_t never_gated[] = {0x0000, 0x0A01, 0x0A02, 0x0C02, 0x0C03};
    for (uint16_t k : gated) {
        const KindRow* r = find_kind(k);
        ASSERT_NE(r, nullptr) << k;
        EXPECT_TRUE(r->gated) << k;
    }
    for (uint16_t k : never_gated) {
        const KindRow* r = find_kind(k);
        ASSERT_NE(r, nullptr) << k;
        EXPECT_FALSE(r->gated) << k;
    }
    EXPECT_EQ(message_kinds().size(), std::size(gated) + std::size(never_gated));
    for (uint16_t k : {0x0001, 0x0A03, 0x1200, 0xFFFF}) EXPECT_EQ(find_kind(k), nullptr) << k;
    EXPECT_EQ(find_kind(SUBPROTOCOL_NONE)->handler, &handle_data_packet);
}

// The local end of a session pair behind the real session layer, with the
// node's dispatch as the session's handler.
struct Receiving {
    Receiving(bool reliable, uint16_t num_shards, uint64_t capacity, std::shared_ptr<StreamGate> gate = nullptr,
              uint64_t reliable_backlog_bytes = kReliableBacklogBytes)
        : pair(net::PeerAddr::udp(kPeer), reliable),
          inbound(std::make_shared<Inbound>(4, num_shards, capacity, reliable_backlog_bytes)),
          table(std::make_shared<net::session::SessionTable>()),
          drops(std::make_shared<net::session::SessionDropCounters>()),
          receiver(table, std::make_shared<net::session::HandshakeGate>(), drops) {
        SessionHandlerParts parts{inbound, 77, pair.local, std::move(gate), nullptr, nullptr};
        handler = std::make_shared<InboundSessionHandler>(std::move(parts));
        table->insert({pair.local, handler});
    }
    void feed(const Bytes& d) {
        BytesMut m(d.size());
        m.append(d.span());
        receiver.handle(std::move(m), kPeer, 0);
    }
    std::vector<std::string> ids(uint16_t shard, size_t limit = 1000) {
        std::vector<std::string> out;
        for (auto& e : inbound->queues->poll(shard, limit).events) out.push_back(e.id + "=" + std::string(e.raw.view()));
        return out;
    }

    SessionPair pair;
    std::shared_ptr<Inbound> inbound;
    std::shared_ptr<net::session::SessionTable> table;
    std::shared_ptr<net::session::SessionDropCounters> drops;
    net::session::SessionReceiver receiver;
    std::shared_ptr<InboundSessionHandler> handler;
};

TEST(InboundDispatch, EventsLandOnTheirStreamsShardWithPacketIds) {
    Receiving r(false, 4, 64);
    r.feed(r.pair.packet(7, 5, events_of({"a", "b", "c"})));
    r.feed(r.pair.packet(8, 9, events_of({"d"})));
    r.feed(r.pair.packet(7, 6, events_of({"e"})));
    // Each event's insertion stamp is its packet's stream sequence number.
    std::vector<std::pair<std::string, uint64_t>> stamped;
    for (auto& e : r.inbound->queues->poll(3, 1000).events) stamped.emplace_back(e.id, e.insertion_ts);
    EXPECT_EQ(stamped, (std::vector<std::pair<std::string, uint64_t>>{{"5:0", 5}, {"5:1", 5}, {"5:2", 5}, {"6:0", 6}}));
    EXPECT_EQ(r.ids(0), (std::vector<std::string>{"9:0=d"}));
    EXPECT_TRUE(r.ids(1).empty());

    Receiving none(false, 0, 64);  // no shards: everything on shard 0
    none.feed(none.pair.packet(7, 1, events_of({"x"})));
    EXPECT_EQ(none.ids(0), (std::vector<std::string>{"1:0=x"}));
}

TEST(InboundDispatch, APacketOpensOnceAndAFlippedTagIsCounted) {
    Receiving r(true, 1, 64);
    const Bytes p = r.pair.packet(1, 0, events_of({"once"}));
    r.feed(p);
    r.feed(p);
    const Bytes forged = r.pair.packet(1, 1, events_of({"forged"}));
    r.feed(flipped(forged, forged.size() - 1));  // the tag's last byte
    EXPECT_EQ(r.ids(0), (std::vector<std::string>{"0:0=once"}));
    EXPECT_EQ(r.drops->snapshot().replay, 1u);
    EXPECT_EQ(r.drops->snapshot().failed_open, 1u);
    // A retired session takes nothing more, however authentic.
    r.pair.local->active.store(false);
    r.feed(r.pair.packet(1, 2, events_of({"late"})));
    EXPECT_TRUE(r.ids(0).empty());
    EXPECT_EQ(r.inbound->counters->get(InboundDrop::RetiredSession), 1u);
}

TEST(InboundDispatch, AFullQueueDropsUnreliableAndQueuesReliablePastItWithinTheBacklog) {
    Receiving loose(false, 1, 3);
    loose.feed(loose.pair.packet(0, 0, events_of({"a", "b"})));
    loose.feed(loose.pair.packet(0, 1, events_of({"c", "d"})));  // 2 more do not fit in 3
    loose.feed(loose.pair.packet(0, 2, events_of({"e"})));
    EXPECT_EQ(loose.ids(0), (std::vector<std::string>{"0:0=a", "0:1=b", "2:0=e"}));
    EXPECT_EQ(loose.inbound->counters->get(InboundDrop::QueueFullDropped), 1u);
    EXPECT_EQ(loose.inbound->counters->queue_full_events.load(), 2u);

    // Reliable: past the capacity of 3 while the backlog (32 bytes here)
    // lasts; the sender's credit is what holds it back.
    Receiving strict(true, 1, 3, nullptr, 32);
    strict.feed(strict.pair.packet(0, 0, events_of({"a", "b"})));
    strict.feed(strict.pair.packet(0, 1, events_of({"c", "d"})));
    EXPECT_EQ(strict.inbound->counters->get(InboundDrop::QueueFullNotAdmitted), 0u);
    const std::string big(40, 'x');
    strict.feed(strict.pair.packet(0, 2, events_of({big.c_str()})));
    EXPECT_EQ(strict.inbound->counters->get(InboundDrop::QueueFullNotAdmitted), 1u);
    EXPECT_EQ(strict.drops->snapshot().refused_by_handler, 1u);
    // Polling makes room; the sender's retransmission (same sequence, a
    // fresh counter) is admitted: the refused sequence was never recorded.
    EXPECT_EQ(strict.ids(0), (std::vector<std::string>{"0:0=a", "0:1=b", "1:0=c", "1:1=d"}));
    strict.feed(strict.pair.packet(0, 2, events_of({big.c_str()})));
    EXPECT_EQ(strict.ids(0), (std::vector<std::string>{"2:0=" + big}));
    // And once admitted, the same sequence again is a duplicate.
    strict.feed(strict.pair.packet(0, 2, events_of({big.c_str()})));
    EXPECT_TRUE(strict.ids(0).empty());
    EXPECT_EQ(strict.inbound->counters->get(InboundDrop::GateRejected), 1u);
    // A packet larger than the whole capacity still gets in, into an empty
    // queue: otherwise its sender would retransmit it forever.
    strict.feed(strict.pair.packet(0, 3, events_of({"1", "2", "3", "4"})));
    EXPECT_EQ(strict.ids(0).size(), 4u);
}

// Records every sequence in the stream's mode, and holds the sequences it
// is told to.
struct ScriptedGate final : StreamGate {
    GateVerdict admit(InboundSessionHandler& s, const wire::ZorHeader& h, wire::ReliabilityMode& stream, uint64_t,
                      bool) override {
        asked.push_back(h.sequence);
        if (!wire::on_receive(stream, h.sequence)) return {GateVerdict::Outcome::Reject, 0, 0};
        const uint64_t epoch = s.stream_epoch(h.stream_id);
        if (reopen_before_hold) s.reopen_stream(h.stream_id);
        if (std::find(hold.begin(), hold.end(), h.sequence) != hold.end()) {
            return {GateVerdict::Outcome::Hold, s.session_id(), epoch};
        }
        return {GateVerdict::Outcome::Deliver, 0, 0};
    }
    std::vector<uint64_t> hold;
    std::vector<uint64_t> asked;
    bool reopen_before_hold = false;
};

TEST(InboundDispatch, HeldPacketsComeOutInOrderOnceNothingBeforeThemIsMissing) {
    auto gate = std::make_shared<ScriptedGate>();
    gate->hold = {5, 6};
    Receiving r(true, 1, 64, gate);
    for (uint64_t s = 0; s < 4; ++s) r.feed(r.pair.packet(2, s, events_of({"e"})));
    EXPECT_EQ(r.ids(0).size(), 4u);
    r.feed(r.pair.packet(2, 6, events_of({"six"})));
    r.feed(r.pair.packet(2, 5, events_of({"five"})));
    r.feed(r.pair.packet(2, 5, events_of({"five again"})));  // a duplicate the gate rejects
    EXPECT_EQ(r.handler->held_count(), 2u);
    EXPECT_TRUE(r.ids(0).empty());
    // 4 is deliverable, but the stream holds packets: it waits its turn,
    // then all three come out in order.
    r.feed(r.pair.packet(2, 4, events_of({"four"})));
    EXPECT_EQ(r.ids(0), (std::vector<std::string>{"4:0=four", "5:0=five", "6:0=six"}));
    EXPECT_EQ(r.handler->held_count(), 0u);

    // A hold decided for a stream that was reopened meanwhile is stale.
    gate->hold = {8};
    gate->reopen_before_hold = true;
    r.feed(r.pair.packet(2, 8, events_of({"eight"})));
    EXPECT_EQ(r.handler->held_count(), 0u);
    EXPECT_EQ(r.inbound->counters->get(InboundDrop::StaleHold), 1u);
}

TEST(InboundDispatch, GatedKindsPassTheGateThenDropWithoutHandler) {
    auto gate = std::make_shared<ScriptedGate>();
    Receiving r(true, 1, 64, gate);
    r.feed(r.pair.packet(3, 0, events_of({"m"}), 0x0600));
    r.feed(r.pair.packet(kNoStream, 0, events_of({"m"}), 0x0600));  // no stream: no gate
    r.feed(r.pair.packet(3, 1, events_of({"m"}), SUBPROTOCOL_IDENTITY_PROOF));  // never gated
    r.feed(r.pair.packet(3, 2, events_of({"m"}), 0x4242));                      // unknown kind
    EXPECT_EQ(gate->asked, (std::vector<uint64_t>{0}));
    EXPECT_EQ(r.inbound->counters->get(InboundDrop::KindWithoutHandler), 4u);
    EXPECT_TRUE(r.ids(0).empty());
}

Bytes rpc_frame(uint8_t type, size_t len, uint64_t channel) {
    std::vector<uint8_t> v(len, 0);
    v[0] = type;
    if (len >= 32) {
        for (int i = 0; i < 8; ++i) v[24 + i] = static_cast<uint8_t>(channel >> (8 * i));
    }
    return Bytes::from_vector(std::move(v));
}

TEST(InboundDispatch, ChannelStreamAndBlobDestinationsTakePrecedenceOverTheQueue) {
    Receiving r(false, 1, 64);
    const uint64_t h1 = 0x1111'0000'0000'0A0B, h2 = 0x2222'0000'0000'0A0B, h3 = 0x3333'0000'0000'0C0D;
    auto c1 = std::make_shared<RecordingChannel>(), c2 = std::make_shared<RecordingChannel>(),
         c3 = std::make_shared<RecordingChannel>();
    ASSERT_TRUE(r.inbound->channel_handlers->add(h1, c1));
    ASSERT_TRUE(r.inbound->channel_handlers->add(h2, c2));
    ASSERT_TRUE(r.inbound->channel_handlers->add(h3, c3));

    // Two handlers on one hint.
    r.feed(r.pair.packet(1, 0,
                         {Bytes::copy_from("twenty bytes, plain."), rpc_frame(17, 40, h2), rpc_frame(17, 28, h2),
                          rpc_frame(18, 40, 0x4444)},
                         0, 0x0A0B));
    ASSERT_EQ(c1->got.size(), 1u);
    EXPECT_EQ(c1->got[0].event.view(), "twenty bytes, plain.");
    EXPECT_EQ(c1->got[0].sender_node_id, 77u);
    ASSERT_EQ(c2->got.size(), 2u);
    EXPECT_EQ(c2->got[1].event.size(), 40u);
    EXPECT_EQ(c2->got[1].channel_hash, h2);

    // One handler: a frame for another channel is dropped, a plain 40-byte event delivered.
    r.feed(r.pair.packet(1, 1, {rpc_frame(18, 40, h1), rpc_frame(5, 40, h1)}, 0, 0x0C0D));
    ASSERT_EQ(c3->got.size(), 1u);
    EXPECT_EQ(c3->got[0].event[0], 5);
    EXPECT_EQ(r.inbound->counters->get(InboundDrop::ChannelUndelivered), 3u);

    struct Sink final : StreamHandler {
        void on_stream_data(StreamData d) override { got.push_back(std::move(d)); }
        std::vector<StreamData> got;
    };
    auto sink = std::make_shared<Sink>();
    r.inbound->stream_handlers->insert(9, sink);
    r.feed(r.pair.packet(9, 0, events_of({"s1", "s2"})));
    ASSERT_EQ(sink->got.size(), 2u);
    EXPECT_EQ(sink->got[1].payload.view(), "s2");
    EXPECT_EQ(sink->got[1].stream_id, 9u);

    r.feed(r.pair.packet(kBlobStreamValue | 3, 0, events_of({"blob"})));                 // no service
    r.feed(r.pair.packet(kBlobStreamValue | (uint64_t{1} << 48), 0, events_of({"q"})));  // not a blob stream
    EXPECT_EQ(r.inbound->counters->get(InboundDrop::BlobWithoutService), 1u);
    EXPECT_EQ(r.ids(0), (std::vector<std::string>{"0:0=q"}));
}

TEST(ShardQueues, PollTakesTheOldestAndReportsWhatIsLeft) {
    ShardQueues queues(4, 5000);
    EXPECT_EQ(queues.poll(3, 10).events.size(), 0u);  // never created
    EXPECT_FALSE(queues.poll(3, 10).has_more);
    auto q = queues.shard_queue_entry(3);
    EXPECT_EQ(q, queues.shard_queue_entry(3));
    std::vector<Bytes> events(1500, Bytes::copy_from("e"));
    q->push_admitted(0, events);
    auto none = queues.poll(3, 0);
    EXPECT_TRUE(none.events.empty());
    EXPECT_TRUE(none.has_more);
    EXPECT_FALSE(none.next_id);
    auto first = queues.poll(3, 1200);
    ASSERT_EQ(first.events.size(), 1200u);
    EXPECT_EQ(first.events.front().id, "0:0");
    EXPECT_EQ(first.next_id, "0:1199");
    EXPECT_TRUE(first.has_more);
    EXPECT_EQ(first.events[5].shard_id, 3u);
    auto rest = queues.poll(3, 1200);
    EXPECT_EQ(rest.events.size(), 300u);
    EXPECT_EQ(rest.next_id, "0:1499");
    EXPECT_FALSE(rest.has_more);
}

}  // namespace dispatch_test
}  // namespace zor::mesh
