// The migration arm between two real nodes on 127.0.0.1: B sends migration
// messages to A over their session, A's arm answers, forwards or refuses,
// and a recording handler on B shows exactly what came back on the wire.
#include "mesh/dispatch/migration.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "identity/entity.h"
#include "mesh/dispatch/handler_slots.h"
#include "mesh/inbound.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_table.h"
#include "net/peer_session.h"
#include "node_test_util.h"
#include "support/wait.h"

namespace zor::mesh {
namespace migration_arm_test {

using testing::NodeTest;
using zor::testing::wait_until;

// Keeps every message it is given, with its sender, and answers with
// whatever `answer` says.
struct Recorder final : MigrationSubprotocolHandler {
    using Answer = std::function<std::vector<OutboundMigration>(const std::string&, uint64_t)>;
    explicit Recorder(Answer a = {}) : answer(std::move(a)) {}

    Result<std::vector<OutboundMigration>, MigrationError> handle_message(std::span<const uint8_t> message,
                                                                       uint64_t from) override {
        const std::string m(message.begin(), message.end());
        {
            std::lock_guard lk(mu);
            got.emplace_back(m, from);
        }
        if (!answer) return std::vector<OutboundMigration>{};
        return answer(m, from);
    }
    std::vector<std::pair<std::string, uint64_t>> all() {
        std::lock_guard lk(mu);
        return got;
    }
    size_t size() {
        std::lock_guard lk(mu);
        return got.size();
    }

    Answer answer;
    std::mutex mu;
    std::vector<std::pair<std::string, uint64_t>> got;
};

std::string encoded(const MigrationMessage& m) {
    auto b = m.encode();
    EXPECT_TRUE(b);
    return b ? std::string(b->view()) : std::string();
}

class MigrationArmTest : public NodeTest {
protected:
    void SetUp() override {
        auto make = [&] {
            auto r = run(MeshNode::create(identity::EntityKeypair::generate(), loopback_config()));
            EXPECT_TRUE(r) << r.error().display();
            return r ? *r : nullptr;
        };
        a = make();
        b = make();
        ASSERT_TRUE(a && b);
        auto accepted = rt->spawn(a->accept(b->node_id()));
        auto connected = run(b->connect(a->local_addr(), a->core()->static_keys.public_key, a->node_id()));
        ASSERT_TRUE(connected) << connected.error().display();
        ASSERT_TRUE(run(accepted.join()).has_value());
        ASSERT_TRUE(a->start());
        ASSERT_TRUE(b->start());
        b->inbound()->handlers->migration.install(at_b);
    }
    void TearDown() override {
        if (a) run(a->shutdown());
        if (b) run(b->shutdown());
    }

    // B sends one migration packet to A.
    void b_sends(const std::string& message) {
        auto sent = run(b->send_subprotocol_to_session(a->node_id(), SUBPROTOCOL_MIGRATION, Bytes::copy_from(message)));
        ASSERT_TRUE(sent) << sent.error().display();
    }
    uint64_t counted(ArmEvent e) const { return a->inbound()->handlers->counters.get(e); }

    std::shared_ptr<MeshNode> a, b;
    std::shared_ptr<Recorder> at_b = std::make_shared<Recorder>();
};

TEST_F(MigrationArmTest, WithoutAHandlerSnapshotRequestsAreRefusedOnceAndOtherMessagesDropped) {
    const TakeSnapshot take{0xD1, a->node_id()};
    b_sends(encoded(MigrationMessage{take}));
    ASSERT_TRUE(wait_until([&] { return at_b->size() == 1; }));

    // Dropped without an answer: a CutoverNotify, an undecodable message.
    b_sends(encoded(MigrationMessage{CutoverNotify{0xD2, a->node_id()}}));
    b_sends(std::string(1, '\x05'));  // a truncated CleanupComplete
    // A SnapshotReady is refused as a TakeSnapshot is.
    b_sends(encoded(MigrationMessage{SnapshotReady{0xD3, 9, 0, 1, Bytes::copy_from("chunk")}}));
    ASSERT_TRUE(wait_until([&] { return at_b->size() == 2; }));
    EXPECT_EQ(counted(ArmEvent::MigrationIgnored), 1u);
    EXPECT_EQ(counted(ArmEvent::MigrationUndecodable), 1u);

    // Exactly one MigrationFailed per request, reason ComputeNotSupported
    // (code 2), from A.
    const auto got = at_b->all();
    ASSERT_EQ(got.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(got[i].second, a->node_id());
        auto m = MigrationMessage::decode(std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(got[i].first.data()), got[i].first.size()));
        ASSERT_TRUE(m) << m.error().display();
        const auto* failed = std::get_if<MigrationFailed>(&m->v);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->daemon_origin, i == 0 ? 0xD1u : 0xD3u);
        EXPECT_EQ(static_cast<uint16_t>(failed->reason.code), 2);
    }
    // The wire form: type 6, the origin, reason code 2, nothing after.
    EXPECT_EQ(got[0].first, std::string("\x06\xD1\0\0\0\0\0\0\0\x02\0", 11));
    EXPECT_EQ(counted(ArmEvent::RepliesQueued), 2u);
}

// A handler that answers an inbound message with `locals` messages to its
// own node, then one for B ("to-b:" + the message); local messages get no
// answer.
Recorder::Answer talk_to_self(uint64_t self, uint64_t peer) {
    return [self, peer](const std::string& m, uint64_t from) {
        std::vector<OutboundMigration> out;
        if (from == self) return out;
        if (m == "empty-first") {
            out.push_back({Bytes{}, peer});
            out.push_back({Bytes::copy_from("to-b:" + m), peer});
            return out;
        }
        const size_t locals = std::stoul(m);
        for (size_t i = 0; i < locals; ++i) out.push_back({Bytes::copy_from("local"), self});
        out.push_back({Bytes::copy_from("to-b:" + m), peer});
        return out;
    };
}

TEST_F(MigrationArmTest, AHandlerGetsAtMost32LocalDeliveriesPerInboundMessage) {
    auto at_a = std::make_shared<Recorder>(talk_to_self(a->node_id(), b->node_id()));
    a->inbound()->handlers->migration.install(at_a);

    // 33 local messages: the 33rd and everything behind it are dropped.
    b_sends("33");
    // A message without bytes ends its queue.
    b_sends("empty-first");
    // 32 local messages: all delivered, and the message for B goes out.
    b_sends("32");
    ASSERT_TRUE(wait_until([&] { return at_b->size() == 1; }));
    EXPECT_EQ(at_b->all()[0], (std::pair<std::string, uint64_t>{"to-b:32", a->node_id()}));

    const auto got = at_a->all();
    ASSERT_EQ(got.size(), 1u + 32 + 1 + 1 + 32);
    size_t local = 0;
    for (const auto& [m, from] : got) {
        if (from == a->node_id()) {
            EXPECT_EQ(m, "local");
            ++local;
        } else {
            EXPECT_EQ(from, b->node_id());
        }
    }
    EXPECT_EQ(local, 64u);
    EXPECT_EQ(counted(ArmEvent::MigrationLocalLimit), 2u);  // the 33rd local one and the message for B
    EXPECT_EQ(counted(ArmEvent::RepliesQueued), 1u);
}

TEST_F(MigrationArmTest, MessagesForNodesWithoutASessionAreDropped) {
    auto at_a = std::make_shared<Recorder>([](const std::string&, uint64_t) {
        return std::vector<OutboundMigration>{{Bytes::copy_from("nowhere"), 0x1234}};
    });
    a->inbound()->handlers->migration.install(at_a);
    b_sends("x");
    ASSERT_TRUE(wait_until([&] { return counted(ArmEvent::ReplyNoRoute) == 1; }));
    EXPECT_EQ(at_a->size(), 1u);
}

}  // namespace migration_arm_test
}  // namespace zor::mesh
