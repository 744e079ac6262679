// The handler-delivered kinds (replication, peer, entity, transfer control)
// driven through a started node's injected-datagram queue: packets sealed
// by the far end of a session, small handlers in the node's slots, and the
// arms' counters to wait on for what is dropped.
#include "mesh/dispatch/handler_arms.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "dispatch_test_util.h"
#include "identity/entity.h"
#include "mesh/dispatch/handler_slots.h"
#include "mesh/dispatch/session_handler.h"
#include "mesh/fold_registry.h"
#include "mesh/inbound.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_identity.h"
#include "mesh/transport.h"
#include "net/session/session_socket.h"
#include "net/udp_transport.h"
#include "node_test_util.h"
#include "support/wait.h"

namespace zor::mesh {
namespace handler_arms_test {

using testing::NodeTest;
using testing::SessionPair;
using zor::testing::wait_until;

constexpr uint64_t kRemoteNode = 99;

// `head`, then `zeros` zero bytes, then `tail`.
Bytes bytes_of(std::initializer_list<uint8_t> head, size_t zeros = 0, std::string_view tail = {}) {
    std::string s(head.begin(), head.end());
    s.append(zeros, '\0');
    s.append(tail);
    return Bytes::copy_from(s);
}

Bytes text(std::string_view s) { return Bytes::copy_from(s); }
Bytes of(const std::vector<uint8_t>& v) { return Bytes::copy_from(std::span<const uint8_t>(v)); }

// Writes `v` little-endian in `n` bytes.
void put_le(std::vector<uint8_t>& out, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A replication record head: code 0x0E00, the record kind, a channel id of
// 32 bytes of `channel`.
std::vector<uint8_t> record_head(uint8_t kind, uint8_t channel) {
    std::vector<uint8_t> v{0x00, 0x0E, kind};
    v.resize(35, channel);
    return v;
}

template <class T>
struct Recorded {
    std::mutex mu;
    std::vector<T> items;
    void add(T t) {
        std::lock_guard lk(mu);
        items.push_back(std::move(t));
    }
    size_t size() {
        std::lock_guard lk(mu);
        return items.size();
    }
    std::vector<T> all() {
        std::lock_guard lk(mu);
        return items;
    }
};

struct PeerRecorder final : PeerMessageHandler {
    Recorded<std::pair<uint64_t, std::string>> got;
    void handle_peer_message(uint64_t sender, Bytes event) override { got.add({sender, std::string(event.view())}); }
};

struct EntityRecorder final : EntityMessageHandler {
    Recorded<std::pair<identity::EntityId, std::string>> got;
    void handle_entity_message(const identity::EntityId& sender, Bytes event) override {
        got.add({sender, std::string(event.view())});
    }
};

struct ReplicationRecorder final : ReplicationHandler {
    Recorded<std::pair<ReplicationChannelId, ReplicationRecord>> got;
    void handle_replication_record(const ReplicationChannelId& channel, ReplicationRecord record) override {
        got.add({channel, std::move(record)});
    }
};

using Requests = Recorded<std::pair<uint64_t, ChunkHash>>;

rt::Task<void> serve(std::shared_ptr<Requests> into, uint64_t sender, ChunkHash hash) {
    into->add({sender, hash});
    co_return;
}

struct Server final : TransferServer {
    std::shared_ptr<Requests> served = std::make_shared<Requests>();
    rt::Task<void> transfer_request_task(uint64_t sender, ChunkHash hash) override {
        return serve(served, sender, hash);
    }
};

// A fold handler of one kind that keeps what it was given.
struct Fold final : identity::FoldHandler {
    explicit Fold(uint16_t k) : k_(k) {}
    uint16_t kind() const override { return k_; }
    Result<uint8_t, identity::FoldIngestError> ingest(std::span<const uint8_t> envelope,
                                                      const identity::EntityId& publisher) override {
        got.add({publisher, std::string(envelope.begin(), envelope.end())});
        return uint8_t{1};
    }
    std::optional<identity::FoldHandlerStats> stats() const override { return std::nullopt; }
    uint16_t k_;
    Recorded<std::pair<identity::EntityId, std::string>> got;
};

class HandlerArmsTest : public NodeTest {
protected:
    void SetUp() override {
        auto made = run(MeshNode::create(identity::EntityKeypair::generate(), loopback_config()));
        ASSERT_TRUE(made) << made.error().display();
        node = *made;
        auto udp = net::UdpTransport::bind(rt->executor(), SocketAddr::v4({127, 0, 0, 1}, 0), 1 << 20, 1 << 20);
        ASSERT_TRUE(udp);
        remote = *udp;
        pair = std::make_unique<SessionPair>(net::PeerAddr::udp(remote->local_addr()), false);
        node->transport()->socket->sessions()->insert(
            {pair->local, make_session_handler(*node, kRemoteNode, pair->local)});
        ASSERT_TRUE(node->start());
    }
    void TearDown() override {
        if (node) run(node->shutdown());
    }

    HandlerSlots& slots() { return *node->inbound()->handlers; }
    uint64_t counted(ArmEvent e) { return slots().counters.get(e); }

    // One packet of message kind `kind` (its stream: the kind) from the far
    // end of `via`, through the node's injection queue.
    void send(uint16_t kind, const std::vector<Bytes>& events, SessionPair* via = nullptr) {
        SessionPair& p = via ? *via : *pair;
        const Bytes d = p.packet(kind, seq_[{&p, kind}]++, events, kind);
        ASSERT_TRUE(node->inject_datagram({d.begin(), d.end()}, remote->local_addr()));
    }

    std::shared_ptr<MeshNode> node;
    std::shared_ptr<net::UdpTransport> remote;
    std::unique_ptr<SessionPair> pair;
    std::map<std::pair<SessionPair*, uint16_t>, uint64_t> seq_;
};

TEST_F(HandlerArmsTest, PeerMessagesReachTheHandlerEmptyOnesTooAndNothingWhenTheSlotIsEmpty) {
    auto h = std::make_shared<PeerRecorder>();
    slots().peer.install(h);
    send(SUBPROTOCOL_PEER_HANDLER, {text("a"), text(""), text("b")});
    ASSERT_TRUE(wait_until([&] { return h->got.size() == 3; }));
    using P = std::pair<uint64_t, std::string>;
    EXPECT_EQ(h->got.all(), (std::vector<P>{{kRemoteNode, "a"}, {kRemoteNode, ""}, {kRemoteNode, "b"}}));

    // A session whose peer is node 0 delivers nothing.
    SessionPair zero(net::PeerAddr::udp(remote->local_addr()), false);
    node->transport()->socket->sessions()->insert({zero.local, make_session_handler(*node, 0, zero.local)});
    send(SUBPROTOCOL_PEER_HANDLER, {text("z")}, &zero);
    ASSERT_TRUE(wait_until([&] { return counted(ArmEvent::NoHandler) == 1; }));

    slots().peer.clear();
    send(SUBPROTOCOL_PEER_HANDLER, {text("c"), text("d")});
    ASSERT_TRUE(wait_until([&] { return counted(ArmEvent::NoHandler) == 3; }));
    EXPECT_EQ(h->got.size(), 3u);
}

TEST_F(HandlerArmsTest, ReplicationRecordsAreDecodedAndRefusedOnesSkipped) {
    auto h = std::make_shared<ReplicationRecorder>();
    slots().replication.install(h);

    std::vector<uint8_t> r20 = record_head(0x20, 0xA1);  // A, B, C; no mode byte
    put_le(r20, 11, 8);
    put_le(r20, 12, 4);
    put_le(r20, 13, 8);
    std::vector<uint8_t> r21 = record_head(0x21, 0xB2);  // no entries
    put_le(r21, 21, 8);
    put_le(r21, 22, 8);
    put_le(r21, 23, 8);
    put_le(r21, 0, 4);
    std::vector<uint8_t> r22 = record_head(0x22, 0xC3);  // status 4: refused
    put_le(r22, 1, 8);
    r22.push_back(4);
    put_le(r22, 2, 8);
    std::vector<uint8_t> wrong_code = r20;  // 01 0E 20
    wrong_code[0] = 0x01;

    send(SUBPROTOCOL_REPLICATION, {of(r20), of(wrong_code), of(r22), bytes_of({0x00, 0x0E}), of(r21)});
    ASSERT_TRUE(wait_until([&] { return counted(ArmEvent::ReplicationRefused) == 3 && h->got.size() == 2; }));
    auto got = h->got.all();
    ReplicationChannelId a1, b2;
    a1.fill(0xA1);
    b2.fill(0xB2);
    EXPECT_EQ(got[0].first, a1);
    EXPECT_EQ(got[0].second.sender_node_id, kRemoteNode);
    EXPECT_EQ(got[0].second.body, (decltype(got[0].second.body){ReplicationRecord20{11, 12, 13, 0}}));
    EXPECT_EQ(got[1].first, b2);
    EXPECT_EQ(got[1].second.body, (decltype(got[1].second.body){ReplicationRecord21{21, 22, 23, {}}}));
}

TEST_F(HandlerArmsTest, EntityMessagesNeedTheSendersEntityId) {
    auto h = std::make_shared<EntityRecorder>();
    slots().entity.install(h);
    send(SUBPROTOCOL_ENTITY_HANDLER, {text("e1"), text("e2")});
    ASSERT_TRUE(wait_until([&] { return counted(ArmEvent::EntityUnknownSender) == 2; }));
    EXPECT_EQ(h->got.size(), 0u);

    identity::EntityId id;
    id.bytes.fill(0x5E);
    node->peer_identity()->entities.register_peer_entity(kRemoteNode, id);
    send(SUBPROTOCOL_ENTITY_HANDLER, {text("e3"), text("e4")});
    ASSERT_TRUE(wait_until([&] { return h->got.size() == 2; }));
    auto got = h->got.all();
    EXPECT_EQ(got[0].first, id);
    EXPECT_EQ(got[0].second, "e3");
    EXPECT_EQ(got[1].second, "e4");
}

TEST_F(HandlerArmsTest, TheEntitySlotHoldsTheFoldRegistryFromConstruction) {
    auto fold = std::make_shared<Fold>(300);
    node->core()->folds->register_handler(fold);
    identity::EntityId id;
    id.bytes.fill(0x77);
    node->peer_identity()->entities.register_peer_entity(kRemoteNode, id);

    // Kind 300 as a varint (AC 02), then the record; then a kind nobody handles.
    const Bytes record = bytes_of({0xAC, 0x02}, 0, "island record");
    send(SUBPROTOCOL_ENTITY_HANDLER, {record, bytes_of({0x05}, 0, "nobody")});
    ASSERT_TRUE(wait_until([&] { return fold->got.size() == 1; }));
    EXPECT_EQ(fold->got.all()[0], (std::pair<identity::EntityId, std::string>{id, std::string(record.view())}));
    auto* folds = slots().entity.with([](EntityMessageHandler* h) { return dynamic_cast<FoldEntityHandler*>(h); });
    ASSERT_NE(folds, nullptr);
    ASSERT_TRUE(wait_until([&] { return folds->unrouted() == 1; }));
    EXPECT_EQ(folds->applied(), 1u);
}

TEST_F(HandlerArmsTest, TransferRequestsStartTheServersTaskWhileTheServerLives) {
    auto server = std::make_shared<Server>();
    auto served = server->served;
    slots().transfer.install(std::make_shared<TransferRegistration>(TransferRegistration{server}));
    ChunkHash h1, h2;
    h1.fill(1);
    h2.fill(2);
    auto request = [](uint8_t variant, const ChunkHash& h, size_t extra) {
        std::string s(1, static_cast<char>(variant));
        s.append(h.begin(), h.end());
        s.append(extra, '\xEE');
        return Bytes::copy_from(s);
    };
    send(SUBPROTOCOL_TRANSFER_CONTROL,
         {request(0, h1, 0), request(1, h2, 0), text(""), bytes_of({0x00}, 31), request(0, h2, 7)});
    ASSERT_TRUE(wait_until([&] { return served->size() == 2 && counted(ArmEvent::TransferMalformed) == 3; }));
    using R = std::pair<uint64_t, ChunkHash>;
    auto got = served->all();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<R>{{kRemoteNode, h1}, {kRemoteNode, h2}}));

    // The server goes away while registered: requests are ignored.
    server.reset();
    send(SUBPROTOCOL_TRANSFER_CONTROL, {request(0, h1, 0)});
    ASSERT_TRUE(wait_until([&] { return counted(ArmEvent::TransferNoServer) == 1; }));
    EXPECT_EQ(served->size(), 2u);
}

TEST(TransferControl, RequestDecoding) {
    struct Case {
        std::vector<uint8_t> head;  // before the hash
        size_t hash_len;
        bool request;
    };
    const Case cases[] = {
        {{0x00}, 32, true},                          // 33 bytes
        {{0x00}, 39, true},                          // bytes after the hash ignored
        {{0x80, 0x00}, 32, true},                    // a longer form of 0
        {{0x80, 0x80, 0x80, 0x80, 0x00}, 32, true},  // five bytes, the last below 16
        {{0x80, 0x80, 0x80, 0x80, 0x10}, 32, false}, // fifth byte 16
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 32, false},  // six bytes
        {{0x01}, 32, false},                         // variant 1
        {{0x80, 0x01}, 32, false},                   // variant 128
        {{0x00}, 31, false},                         // short hash
        {{0x80}, 0, false},                          // ends inside the varint
        {{}, 0, false},                              // empty
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> event = c.head;
        for (size_t i = 0; i < c.hash_len; ++i) event.push_back(static_cast<uint8_t>(i + 1));
        const auto got = decode_transfer_request(event);
        ASSERT_EQ(got.has_value(), c.request) << ::testing::PrintToString(c.head) << " + " << c.hash_len;
        if (got) {
            for (size_t i = 0; i < 32; ++i) EXPECT_EQ((*got)[i], i + 1);
        }
    }
}

}  // namespace handler_arms_test
}  // namespace zor::mesh
