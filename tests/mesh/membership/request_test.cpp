// The requesting side of channel membership between real nodes on
// 127.0.0.1: A asks B (the publisher); Acks are sent on the wire by B (or a
// third node C) carrying the nonce A registered, so the 0x0A00 arm on A is
// what completes the request.
#include "mesh/membership/request.h"

#include <gtest/gtest.h>

#include "channel/membership.h"
#include "identity/entity.h"
#include "mesh/channels.h"
#include "mesh/dispatch/dispatch.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_table.h"
#include "mesh/transport.h"
#include "../node_test_util.h"
#include "support/wait.h"

namespace zor::mesh {
namespace membership_request_test {

using channel::MembershipAck;
using channel::MembershipRejectReason;
using testing::NodeTest;
using zor::testing::wait_until;

channel::ChannelName name(std::string_view s) { return *channel::ChannelName::make(s); }

TEST(MembershipAttemptWait, SharesTheWholeWaitEvenlyRoundedDown) {
    struct Case {
        Duration total;
        uint32_t attempts;
        Duration want;
    } cases[] = {
        {Duration::from_secs(5), 3, Duration{1, 666'666'666}},
        {Duration::from_secs(5), 0, Duration::from_secs(5)},  // 0 counts as 1
        {Duration::from_secs(5), 1, Duration::from_secs(5)},
        {Duration::from_nanos(2), 3, Duration::zero()},
        {Duration::max(), 1, Duration::max()},
        {Duration::max(), 2, Duration{UINT64_MAX / 2, 999'999'999}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(membership_attempt_wait(c.total, c.attempts), c.want) << c.total.debug() << " / " << c.attempts;
    }
}

TEST(MembershipOutcomeResult, RefusalTextsCarryTheReasonForm) {
    EXPECT_TRUE(membership_outcome_result(MembershipOutcome{true, MembershipRejectReason::RateLimited}));
    struct Case {
        std::optional<MembershipRejectReason> reason;
        const char* want;
    } cases[] = {
        {std::nullopt, "connection error: membership request rejected: None"},
        {MembershipRejectReason::UnknownChannel, "connection error: membership request rejected: Some(UnknownChannel)"},
        {MembershipRejectReason::Unauthorized, "connection error: membership request rejected: Some(Unauthorized)"},
    };
    for (const Case& c : cases) {
        auto r = membership_outcome_result(MembershipOutcome{false, c.reason});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.want);
    }
}

class MembershipRequestTest : public NodeTest {
protected:
    std::shared_ptr<MeshNode> make(MeshNodeConfig cfg) {
        auto r = run(MeshNode::create(identity::EntityKeypair::generate(), std::move(cfg)));
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r : nullptr;
    }
    void SetUp() override {
        auto cfg = loopback_config();
        cfg.membership_ack_timeout = Duration::from_secs(60);
        a = make(cfg);
        b = make(loopback_config());
        c = make(loopback_config());
        ASSERT_TRUE(a && b && c);
        // A accepts both before either connects.
        auto from_b = rt->spawn(a->accept(b->node_id()));
        auto from_c = rt->spawn(a->accept(c->node_id()));
        for (auto* n : {&b, &c}) {
            auto connected = run((*n)->connect(a->local_addr(), a->core()->static_keys.public_key, a->node_id()));
            ASSERT_TRUE(connected) << connected.error().display();
        }
        ASSERT_TRUE(run(from_b.join()).has_value());
        ASSERT_TRUE(run(from_c.join()).has_value());
        ASSERT_TRUE(a->start());
        ASSERT_TRUE(b->start());
        ASSERT_TRUE(c->start());
        // B, the publisher asked here, serves membership itself: its own
        // answers are held back (the path to A partitioned at B) so the
        // tests choose what A receives.
        b->peers()->partitioned.partition(b->peers()->entry(a->node_id())->addr);
    }
    void TearDown() override {
        for (auto* n : {&a, &b, &c}) {
            if (*n) run((*n)->shutdown());
        }
    }
    PendingMembershipAcks& pending() { return *a->channels()->pending_membership_acks; }
    // The one nonce A waits on, once registered.
    uint64_t waiting_nonce() {
        EXPECT_TRUE(wait_until([&] { return pending().len() == 1; }));
        auto n = pending().nonces();
        return n.empty() ? 0 : n[0];
    }
    void ack_from(const std::shared_ptr<MeshNode>& who, MembershipAck ack) {
        if (who == b) b->peers()->partitioned.heal(b->peers()->entry(a->node_id())->addr);
        auto bytes = channel::MembershipMessage(ack).encode();
        ASSERT_TRUE(bytes);
        auto sent = run(who->send_subprotocol_to_session(a->node_id(), SUBPROTOCOL_MEMBERSHIP,
                                                         Bytes::from_vector(std::move(*bytes))));
        ASSERT_TRUE(sent) << sent.error().display();
    }
    uint64_t dropped(MembershipDrop d) { return a->channels()->membership_counters->get(d); }

    std::shared_ptr<MeshNode> a, b, c;
};

TEST_F(MembershipRequestTest, AnAckFromThePublisherCompletesTheRequestAndOneFromAnotherNodeDoesNot) {
    auto req = rt->spawn(a->membership_request(b->node_id(), name("news"), true, std::nullopt, std::nullopt));
    const uint64_t nonce = waiting_nonce();

    // The right nonce from C, which is not the publisher: left alone.
    ack_from(c, MembershipAck{nonce, true, std::nullopt});
    ASSERT_TRUE(wait_until([&] { return dropped(MembershipDrop::AckUnmatched) == 1; }));
    EXPECT_EQ(pending().len(), 1u);

    ack_from(b, MembershipAck{nonce, false, MembershipRejectReason::UnknownChannel});
    auto r = run(req.join());
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().display(), "connection error: membership request rejected: Some(UnknownChannel)");
    EXPECT_EQ(pending().len(), 0u);

    // A late Ack finds nothing and is counted.
    ack_from(b, MembershipAck{nonce, true, std::nullopt});
    ASSERT_TRUE(wait_until([&] { return dropped(MembershipDrop::AckUnmatched) == 2; }));
}

TEST_F(MembershipRequestTest, AnAcceptingAckWithAReasonIsAccepted) {
    auto req = rt->spawn(a->send_membership_request(b->node_id(), name("news"), false, std::nullopt, std::nullopt));
    ack_from(b, MembershipAck{waiting_nonce(), true, MembershipRejectReason::RateLimited});
    auto r = run(req.join());
    ASSERT_TRUE(r.has_value() && *r);
    EXPECT_EQ(**r, (MembershipOutcome{true, std::nullopt}));
}

TEST_F(MembershipRequestTest, FailuresBeforeAnythingIsSent) {
    auto none = run(a->membership_request(255, name("news"), true, std::nullopt, std::nullopt));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "connection error: no session to publisher 0xff");

    std::vector<uint8_t> big(channel::kMaxMembershipTokenLen + 1, 7);
    auto huge = run(a->membership_request(b->node_id(), name("news"), true, big, std::nullopt));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().kind, bus::AdapterError::Kind::Connection);
    EXPECT_NE(huge.error().display().find("65535"), std::string::npos) << huge.error().display();
    EXPECT_EQ(pending().len(), 0u);
}

TEST_F(MembershipRequestTest, APartitionedPublisherEndsInTheTimeoutWithTheAttemptCount) {
    const auto entry = a->peers()->entry(b->node_id());
    ASSERT_TRUE(entry);
    a->peers()->partitioned.partition(entry->addr);
    MembershipRequestContext ctx{
        SendContext{a->peers(), a->transport()->sender(), a->node_id(), static_cast<uint32_t>(a->node_id())},
        a->channels()->pending_membership_acks, Duration::from_millis(30), 0};
    auto r = run(send_membership_request(ctx, MembershipRequest{b->node_id(), name("sensors/temp"), true, {}, {}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "connection error: membership ack timeout (30ms, 1 attempts) for channel sensors/temp");
    EXPECT_EQ(pending().len(), 0u);
}

TEST_F(MembershipRequestTest, ARequestDroppedByItsCallerLeavesNoEntry) {
    auto req = rt->spawn(a->membership_request(b->node_id(), name("news"), true, std::nullopt, std::nullopt));
    const uint64_t nonce = waiting_nonce();
    req.abort();
    ASSERT_TRUE(wait_until([&] { return pending().len() == 0; }));
    // Once healed, B's own answer to the Subscribe may still be on its way
    // (its receive loop and reply task run when they get a core): it is as
    // unmatched as ours, so the count is at least one, never a completion.
    ack_from(b, MembershipAck{nonce, true, std::nullopt});
    ASSERT_TRUE(wait_until([&] { return dropped(MembershipDrop::AckUnmatched) >= 1; }));
    EXPECT_LE(dropped(MembershipDrop::AckUnmatched), 2u);
    EXPECT_EQ(pending().len(), 0u);
}

}  // namespace membership_request_test
}  // namespace zor::mesh
