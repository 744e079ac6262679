// Identity proofs: the message layouts, the strike table on chosen
// instants, and the exchange between real nodes on 127.0.0.1 (B proves to
// A; A's 0x0A01 arm is the verifier).
#include <gtest/gtest.h>

#include "identity/entity.h"
#include "identity/token.h"
#include "base/hex.h"
#include "mesh/channels.h"
#include "mesh/membership/channel_configs.h"
#include "mesh/config.h"
#include "mesh/dispatch/arm_context.h"
#include "mesh/identity_proof/message.h"
#include "mesh/identity_proof/prover.h"
#include "mesh/identity_proof/verifier.h"
#include "mesh/liveness/peer_health.h"
#include "mesh/membership/peer_strikes.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_identity.h"
#include "mesh/peer_table.h"
#include "net/peer_session.h"
#include "../node_test_util.h"
#include "support/wait.h"

namespace zor::mesh {
namespace membership_identity_proof_test {

using testing::NodeTest;
using zor::testing::wait_until;

std::vector<uint8_t> bytes_of(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

TEST(IdentityProofMessage, LayoutsAndRefusalBytes) {
    identity::EntityId e;
    e.bytes.fill(0xE1);
    identity::Challenge c;
    c.fill(0xC2);
    identity::Signature s;
    s.fill(0x5A);
    const uint64_t nonce = 0x0102030405060708;
    struct Case {
        IdentityProofMessage m;
        size_t len;
    } cases[] = {
        {ProofChallengeRequest{nonce}, 9},
        {ProofChallenge{nonce, e, c}, 73},
        {ProofSubmission{nonce, e, c, s}, 137},
        {ProofVerdict{nonce, true, std::nullopt}, 11},
    };
    for (const Case& k : cases) {
        const std::vector<uint8_t> b = encode_identity_proof(k.m);
        ASSERT_EQ(b.size(), k.len);
        EXPECT_EQ(b[0], k.m.index());
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + 1, b.begin() + 9), bytes_of({8, 7, 6, 5, 4, 3, 2, 1}));
        auto back = decode_identity_proof(b);
        ASSERT_TRUE(back);
        EXPECT_EQ(encode_identity_proof(*back), b);
    }
    const auto sub = encode_identity_proof(ProofSubmission{nonce, e, c, s});
    EXPECT_EQ(sub[9], 0xE1);
    EXPECT_EQ(sub[41], 0xC2);
    EXPECT_EQ(sub[73], 0x5A);
    const auto ok = encode_identity_proof(ProofVerdict{1, true, std::nullopt});
    EXPECT_EQ(ok[9], 1);
    EXPECT_EQ(ok[10], 0);
    const auto bad = encode_identity_proof(ProofVerdict{1, false, IdentityProofRefusal::BadSignature});
    EXPECT_EQ(bad[9], 0);
    EXPECT_EQ(bad[10], 5);
    // The busy refusal whole, by hand: kind 3, the nonce little-endian, not
    // accepted, refusal byte = code + 1 (0 is "no reason").
    EXPECT_EQ(encode_identity_proof(ProofVerdict{nonce, false, IdentityProofRefusal::VerifierBusy}),
              bytes_of({0x03, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00, 0x01}));
}

TEST(IdentityProofMessage, MalformedEventsAreSkipped) {
    auto verdict = [](int accepted, int refusal) {
        std::vector<uint8_t> v(11, 0);
        v[0] = 3;
        v[9] = static_cast<uint8_t>(accepted);
        v[10] = static_cast<uint8_t>(refusal);
        return v;
    };
    auto of = [](int kind, size_t len) {
        std::vector<uint8_t> v(len, 0);
        if (len) v[0] = static_cast<uint8_t>(kind);
        return v;
    };
    const std::vector<uint8_t> refused[] = {
        of(0, 8), of(0, 10), of(1, 72), of(1, 74), of(2, 136), of(3, 12), of(4, 9), of(0xFF, 11),
        verdict(2, 0), verdict(1, 7), {},
    };
    for (const auto& b : refused) EXPECT_FALSE(decode_identity_proof(b)) << b.size();
    EXPECT_TRUE(decode_identity_proof(verdict(0, 6)));
    auto v = decode_identity_proof(verdict(0, 0));
    ASSERT_TRUE(v);
    EXPECT_EQ(refusal_text(std::get<ProofVerdict>(*v).refusal), "no reason given");
    v = decode_identity_proof(verdict(0, 5));
    EXPECT_EQ(refusal_text(std::get<ProofVerdict>(*v).refusal), "transcript signature did not verify");
    v = decode_identity_proof(verdict(0, 1));
    EXPECT_EQ(refusal_text(std::get<ProofVerdict>(*v).refusal), "verifier busy");
}

TEST(PeerStrikes, WindowLimitBlockAndRelease) {
    constexpr uint64_t s = 1'000'000'000;
    PeerStrikes t(PeerStrikeSettings{3, Duration::from_secs(10), Duration::from_secs(5)});
    t.record_strike(7, 100 * s);
    t.record_strike(7, 101 * s);
    EXPECT_FALSE(t.is_blocked(7, 101 * s));
    // The window started at 100 s has passed: a new window, count 1.
    t.record_strike(7, 110 * s);
    EXPECT_FALSE(t.is_blocked(7, 110 * s));
    t.record_strike(7, 111 * s);
    t.record_strike(7, 112 * s);
    EXPECT_TRUE(t.is_blocked(7, 112 * s));
    EXPECT_TRUE(t.is_blocked(7, 117 * s - 1));
    EXPECT_FALSE(t.is_blocked(8, 112 * s));
    // Once passed the record is cleared: one more strike does not block.
    EXPECT_FALSE(t.is_blocked(7, 117 * s));
    t.record_strike(7, 118 * s);
    EXPECT_FALSE(t.is_blocked(7, 118 * s));
    t.forgive(7);
}

TEST(PeerStrikes, AHugeBlockIsForGoodAndTheLimitOffCountsNothing) {
    PeerStrikes forever(PeerStrikeSettings{1, Duration::from_secs(10), Duration::max()});
    forever.record_strike(1, 5);
    EXPECT_TRUE(forever.is_blocked(1, UINT64_MAX - 1));
    EXPECT_TRUE(forever.is_blocked(1, UINT64_MAX));
    EXPECT_EQ(saturating_deadline(UINT64_MAX - 3, Duration::from_nanos(10)), UINT64_MAX);

    PeerStrikes off(PeerStrikeSettings{PeerStrikeSettings::kOff, Duration::from_secs(10), Duration::from_secs(5)});
    for (int i = 0; i < 70000; ++i) off.record_strike(1, 5);
    EXPECT_FALSE(off.is_blocked(1, 5));
}

class IdentityProofTest : public NodeTest {
protected:
    std::shared_ptr<MeshNode> make(identity::EntityKeypair keys, MeshNodeConfig cfg) {
        auto r = run(MeshNode::create(std::move(keys), std::move(cfg)));
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r : nullptr;
    }
    void link(const std::shared_ptr<MeshNode>& from, const std::shared_ptr<MeshNode>& to) {
        auto accepted = rt->spawn(to->accept(from->node_id()));
        auto connected = run(from->connect(to->local_addr(), to->core()->static_keys.public_key, to->node_id()));
        ASSERT_TRUE(connected) << connected.error().display();
        ASSERT_TRUE(run(accepted.join()).has_value());
    }
    void SetUp() override {
        auto cfg = loopback_config();
        cfg.peer_backoff_limit = 2;
        a = make(identity::EntityKeypair::generate(), cfg);
        auto cfg_b = loopback_config();
        b = make(b_keys, cfg_b);
        ASSERT_TRUE(a && b);
        link(b, a);
        ASSERT_TRUE(a->start());
        ASSERT_TRUE(b->start());
    }
    void TearDown() override {
        if (a) run(a->shutdown());
        if (b) run(b->shutdown());
    }
    uint64_t session_at_b() { return b->peers()->entry(a->node_id())->session->session_id(); }
    std::string proof_error() {
        auto r = run(b->prove_identity(a->node_id()));
        return r ? std::string("ok") : r.error().display();
    }

    identity::EntityKeypair b_keys = identity::EntityKeypair::generate();
    std::shared_ptr<MeshNode> a, b;
};

TEST_F(IdentityProofTest, AnAcceptedProofPinsTheEntityAndRecordsTheSession) {
    ASSERT_EQ(proof_error(), "ok");
    EXPECT_EQ(a->peer_identity()->entities.get(b->node_id()), b_keys.entity_id());
    EXPECT_EQ(a->peer_identity()->entities.node_of_origin(b_keys.origin_hash()), b->node_id());
    EXPECT_EQ(b->peer_identity()->proven_identity_sessions->get(a->node_id()), session_at_b());
    // The same entity again: accepted.
    ASSERT_EQ(proof_error(), "ok");
    EXPECT_EQ(b->peer_identity()->pending_identity_proofs->len(), 0u);
}

TEST_F(IdentityProofTest, RefusalsReachTheProverWithTheirTexts) {
    const std::string who = "identity verifier " + hex_0x(a->node_id());
    identity::EntityId other;
    other.bytes.fill(9);
    ASSERT_EQ(a->peer_identity()->entities.register_peer_entity(b->node_id(), other), EntityBinding::Registered);
    EXPECT_EQ(proof_error(),
              "connection error: " + who + " refused the proof: a different entity is already pinned to this routing id");
    EXPECT_FALSE(b->peer_identity()->proven_identity_sessions->get(a->node_id()));

    // Blocked at A: challenge requests get "verifier busy".
    a->peer_identity()->peer_backoff->record_strike(b->node_id(), monotonic_nanos());
    a->peer_identity()->peer_backoff->record_strike(b->node_id(), monotonic_nanos());
    EXPECT_EQ(proof_error(), "connection error: " + who + " refused to issue a challenge: verifier busy");
    EXPECT_EQ(b->peer_identity()->pending_identity_proofs->len(), 0u);
}

TEST_F(IdentityProofTest, ProofsOfAnotherEntityOrAnUsedChallengeAreRefusedAndMismatchesAreStrikes) {
    // A's verifier is driven directly; its verdicts travel to B, where a
    // registered nonce catches each.
    PeerIdentity& ids = *a->peer_identity();
    const std::shared_ptr<const ArmContext> arms = make_arm_context(*a);
    const uint64_t session = a->peers()->entry(b->node_id())->session->session_id();
    const auto stranger = identity::EntityKeypair::generate();
    auto verdict_for = [&](const identity::EntityKeypair& prover, bool reuse, uint64_t nonce) -> ProofVerdict {
        const uint64_t now = monotonic_nanos();
        auto c = ids.challenges->issue(b->node_id(), session, now);
        EXPECT_TRUE(c);
        if (reuse) {
            EXPECT_TRUE(ids.challenges->consume(b->node_id(), session, *c, now));
        }
        const auto sig = identity::prove_identity(prover, ids.local_entity, session, *c);
        EXPECT_TRUE(sig);
        auto [tx, rx] = rt::oneshot::channel<IdentityProofReply>();
        b->peer_identity()->pending_identity_proofs->insert(nonce, a->node_id(), std::move(tx));
        handle_identity_proof_message(ids, arms->replies, b->node_id(),
                                      ProofSubmission{nonce, prover.entity_id(), *c, *sig}, now);
        auto got = run(rx.recv());
        EXPECT_TRUE(got);
        return got ? std::get<ProofVerdict>(*got) : ProofVerdict{};
    };
    ProofVerdict v = verdict_for(b_keys, true, 1);
    EXPECT_FALSE(v.accepted);
    EXPECT_EQ(v.refusal, IdentityProofRefusal::NoLiveChallenge);
    EXPECT_FALSE(ids.peer_backoff->is_blocked(b->node_id(), monotonic_nanos()));

    v = verdict_for(stranger, false, 2);
    EXPECT_EQ(v.refusal, IdentityProofRefusal::SubjectMismatch);
    EXPECT_FALSE(ids.peer_backoff->is_blocked(b->node_id(), monotonic_nanos()));
    v = verdict_for(stranger, false, 3);
    EXPECT_EQ(v.refusal, IdentityProofRefusal::SubjectMismatch);
    // The limit is 2: B is blocked now, and nothing was pinned.
    EXPECT_TRUE(ids.peer_backoff->is_blocked(b->node_id(), monotonic_nanos()));
    EXPECT_FALSE(ids.entities.get(b->node_id()));
}

TEST_F(IdentityProofTest, ASilentVerifierEndsInTheTimeout) {
    a->peers()->partitioned.partition(a->peers()->entry(b->node_id())->addr);  // A's answers are lost
    EXPECT_EQ(proof_error(), "connection error: identity proof timeout (500ms, 3 attempts) with verifier " +
                                 hex_0x(a->node_id()));
    EXPECT_EQ(b->peer_identity()->pending_identity_proofs->len(), 0u);
}

TEST_F(IdentityProofTest, AProofDroppedByItsCallerLeavesNoPendingEntry) {
    a->peers()->partitioned.partition(a->peers()->entry(b->node_id())->addr);
    auto proof = rt->spawn(b->prove_identity(a->node_id()));
    ASSERT_TRUE(wait_until([&] { return b->peer_identity()->pending_identity_proofs->len() == 1; }));
    proof.abort();
    ASSERT_TRUE(wait_until([&] { return b->peer_identity()->pending_identity_proofs->len() == 0; }));
}

TEST_F(IdentityProofTest, ATokenSubscriptionProvesOncePerSessionAndAFailedProofDoesNotStopIt) {
    // A serves "sensors/temp" to holders of a subscribe chain rooted at R.
    const auto root = identity::EntityKeypair::generate();
    const auto channel = *channel::ChannelName::make("sensors/temp");
    ChannelConfig config;
    config.require_token = true;
    config.token_roots.push_back(root.entity_id());
    a->channels()->channel_configs->register_exact(channel, config);
    auto token = identity::issue_token(root, b_keys.entity_id(), identity::scope::kSubscribe,
                                       wire::channel_hash("sensors/temp"), 3600, 0, 0);
    ASSERT_TRUE(token);
    auto challenges = [&] { return a->peer_identity()->proof_counters->get(IdentityProofEvent::ChallengeIssued); };
    auto subscribe = [&] {
        auto r = run(b->subscribe_channel_with_token(a->node_id(), channel, *token));
        return r ? std::string("ok") : r.error().display();
    };

    EXPECT_EQ(subscribe(), "ok");
    EXPECT_EQ(challenges(), 1u);
    EXPECT_EQ(a->peer_identity()->entities.get(b->node_id()), b_keys.entity_id());
    EXPECT_EQ(a->channels()->subscriber_roster->channels_of(b->node_id()).size(), 1u);

    // Proven on this session: no second proof.
    EXPECT_EQ(subscribe(), "ok");
    EXPECT_EQ(challenges(), 1u);

    // A refused proof (B blocked at A) still lets the request go out; A
    // answers it.
    b->peer_identity()->proven_identity_sessions->remove(a->node_id());
    a->peer_identity()->peer_backoff->record_strike(b->node_id(), monotonic_nanos());
    a->peer_identity()->peer_backoff->record_strike(b->node_id(), monotonic_nanos());
    EXPECT_EQ(subscribe(), "connection error: membership request rejected: Some(RateLimited)");
    EXPECT_EQ(challenges(), 1u);
}

}  // namespace membership_identity_proof_test
}  // namespace zor::mesh

namespace zor::mesh {
namespace membership_identity_proof_test {

TEST(ForgetProvenPeer, ADepartedPeerLosesItsPinOriginAndBindingAndOthersKeepTheirs) {
    PeerIdentity ids;
    const auto e1 = identity::EntityKeypair::generate();
    const auto e2 = identity::EntityKeypair::generate();
    ASSERT_EQ(ids.entities.register_peer_entity(1, e1.entity_id()), EntityBinding::Registered);
    ASSERT_EQ(ids.entities.register_peer_entity(2, e2.entity_id()), EntityBinding::Registered);
    ids.session_bindings[1] = 11;
    ids.session_bindings[2] = 22;

    PeerHealthContext health;
    health.forget_peer_entity = [&](uint64_t node) { forget_proven_peer(ids, node); };
    PeerHealthEvent failed;
    failed.node_id = 1;
    on_peer_failed(health, failed);

    EXPECT_FALSE(ids.entities.get(1));
    EXPECT_FALSE(ids.entities.node_of_origin(e1.origin_hash()));
    EXPECT_FALSE(ids.entities.node_of_entity(e1.entity_id()));
    EXPECT_FALSE(ids.session_bindings.contains(1));
    EXPECT_EQ(ids.entities.node_of_entity(e2.entity_id()), 2u);
    EXPECT_EQ(ids.session_bindings.at(2), 22u);
    // A node that comes back may pin another entity.
    EXPECT_EQ(ids.entities.register_peer_entity(1, e2.entity_id()), EntityBinding::Registered);
}

}  // namespace membership_identity_proof_test
}  // namespace zor::mesh
