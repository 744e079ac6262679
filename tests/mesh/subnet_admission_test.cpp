// Subnet admission on the admitting side: the messages as the dispatcher
// decodes them, and the handler's challenges, ordered checks, pins, release
// and bounds, on injected clocks.
#include "mesh/subnet/admission.h"

#include <gtest/gtest.h>

#include "identity/entity.h"
#include "mesh/subnet/fact_door.h"
#include "subnet_frames.h"

namespace zor::mesh {
namespace subnet_admission_test {

using namespace zor::mesh::testing;
using Clock = SubnetAdmission::Clock;

constexpr std::uint64_t kWall = 1'800'000'000;
constexpr std::uint32_t kEpoch = 7;

identity::EntityKeypair seeded(std::uint8_t b) {
    std::array<std::uint8_t, 32> seed;
    seed.fill(b);
    return identity::EntityKeypair::from_seed(seed);
}

// Everything one admission exchange needs; a fresh one per case.
struct World {
    crypto::Ed25519SigningKey root = signing_key(1);
    identity::EntityKeypair verifier = seeded(0x0A);
    identity::EntityKeypair presenter = seeded(0x0B);
    std::uint64_t peer = presenter.node_id();
    std::vector<SubnetAuthorityConfig> authorities{{key32(0xA1), {root.public_key()}, 3600}};
    SubnetFloors floors{4};
    AdmittedMembers members{4};
    SubnetFactTables tables{4};
    SubnetAdmission admission{4};
    Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
    std::optional<std::uint64_t> session = 11;

    SubnetAdmission::Context ctx() {
        SubnetAdmission::Context c;
        c.self = verifier.entity_id().bytes;
        c.authorities = authorities;
        c.topology_epoch = kEpoch;
        c.floors = &floors;
        c.members = &members;
        c.session_generation = session;
        c.now = now;
        c.wall_now = kWall;
        return c;
    }

    identity::SubnetCredentialSet grant(std::uint8_t rights = 3, SubnetId subnet = SubnetId{0x05070000},
                                        std::uint32_t generation = 2) {
        identity::SubnetCredentialSet set;
        auto& g = set.grant;
        g.authority = authorities[0].authority;
        g.subnet = subnet;
        g.topology_epoch = kEpoch;
        g.issuer = root.public_key();
        g.subject = presenter.entity_id().bytes;
        g.rights = rights;
        g.generation = generation;
        g.not_before = kWall - 10;
        g.not_after = kWall + 600;
        g.signature = root.sign(g.signed_message());
        return set;
    }

    SubnetAdmissionMessage request(std::uint64_t nonce, AdmissionBody body) { return {nonce, std::move(body)}; }

    AdmissionChallenge ask(std::uint64_t on_peer = 0) {
        auto reply = admission.handle(on_peer ? on_peer : peer, request(1, AdmissionChallengeRequest{}), ctx());
        EXPECT_TRUE(reply && std::holds_alternative<AdmissionChallenge>(reply->body));
        return reply ? std::get<AdmissionChallenge>(reply->body) : AdmissionChallenge{};
    }

    // A presentation answering `c`, sent through its wire form.
    SubnetAdmissionMessage presentation(const AdmissionChallenge& c, const identity::SubnetCredentialSet& set,
                                        std::uint8_t rights = 1, SubnetId subnet = SubnetId{0x05070100}) {
        identity::SubnetPresentation p;
        p.subject = presenter.entity_id().bytes;
        p.credential_set_id = set.id();
        p.session_generation = c.session_generation;
        p.verifier = c.verifier;
        p.challenge = c.challenge;
        p.authority = authorities[0].authority;
        p.subnet = subnet;
        p.rights = rights;
        p.signature = presenter.sign(p.signed_message());
        AdmissionPresentation body{p, set.encode(), set};
        const auto wire = SubnetAdmissionMessage{2, body}.encode();
        return SubnetAdmissionMessage::decode(wire).value();
    }

    std::uint8_t present(const SubnetAdmissionMessage& m) {
        auto reply = admission.handle(peer, m, ctx());
        EXPECT_TRUE(reply && std::holds_alternative<AdmissionResult>(reply->body));
        return reply ? std::get<AdmissionResult>(reply->body).code : 0;
    }
};

class SubnetAdmissionTest : public ::testing::Test, public World {};

TEST_F(SubnetAdmissionTest, AdmitReleaseEvictAndReplay) {
    const auto set = grant();
    const auto c = ask();
    EXPECT_EQ(c.verifier, verifier.entity_id().bytes);
    EXPECT_EQ(c.session_generation, 11u);
    const auto m = presentation(c, set);
    EXPECT_EQ(present(m), kSubnetSuccessByte);
    auto member = members.get(peer);
    ASSERT_TRUE(member);
    EXPECT_EQ(member->admitted_subnet, SubnetId{0x05070100});
    EXPECT_EQ(member->credential_set_id, set.id());
    EXPECT_EQ(admission.pin(peer), presenter.entity_id().bytes);
    EXPECT_EQ(admission.admitted_session(peer), 11u);

    // The same presentation again: its challenge was consumed.
    EXPECT_EQ(present(m), to_byte(SubnetErrorKind::WrongChallenge));

    auto release = [&] {
        auto r = admission.handle(peer, request(3, AdmissionRelease{authorities[0].authority, SubnetId{0x05070100}}),
                                  ctx());
        return std::get<AdmissionReleaseResult>(r->body).released;
    };
    EXPECT_TRUE(release());
    EXPECT_FALSE(release());

    // Admitted again, then a floor of the authority evicts it.
    EXPECT_EQ(present(presentation(ask(), set)), kSubnetSuccessByte);
    Head head;
    head.subnet = 0;
    const SubnetFactDoor door{authorities, tables, floors, members, nullptr};
    ASSERT_TRUE(apply_subnet_control_fact(floor_frame(root, 1, 1, head), door, kWall).value().applied);
    EXPECT_FALSE(members.get(peer));
}

TEST_F(SubnetAdmissionTest, PresentationChecksInOrder) {
    using K = SubnetErrorKind;
    struct Case {
        const char* what;
        std::function<SubnetAdmissionMessage(World&)> make;
        std::uint8_t want;
    };
    const Case cases[] = {
        {"valid", [](auto& t) { return t.presentation(t.ask(), t.grant()); }, kSubnetSuccessByte},
        {"30 s old",
         [](auto& t) {
             auto m = t.presentation(t.ask(), t.grant());
             t.now += std::chrono::seconds(30);
             return m;
         },
         to_byte(K::WrongChallenge)},
        {"session replaced",
         [](auto& t) {
             auto m = t.presentation(t.ask(), t.grant());
             t.session = 12;
             return m;
         },
         to_byte(K::WrongChallenge)},
        {"no session",
         [](auto& t) {
             auto m = t.presentation(t.ask(), t.grant());
             t.session.reset();
             return m;
         },
         to_byte(K::WrongSession)},
        {"credential set id of another set",
         [](auto& t) {
             auto m = t.presentation(t.ask(), t.grant());
             std::get<AdmissionPresentation>(m.body).presentation.credential_set_id[0] ^= 1;
             return m;
         },
         to_byte(K::WrongChallenge)},
        {"another verifier",
         [](auto& t) {
             auto c = t.ask();
             c.verifier[0] ^= 1;
             return t.presentation(c, t.grant());
         },
         to_byte(K::WrongVerifier)},
        {"bad signature",
         [](auto& t) {
             auto m = t.presentation(t.ask(), t.grant());
             std::get<AdmissionPresentation>(m.body).presentation.signature[3] ^= 1;
             return m;
         },
         to_byte(K::InvalidSignature)},
        {"scope outside the grant",
         [](auto& t) { return t.presentation(t.ask(), t.grant(), 1, SubnetId{0x05080000}); },
         to_byte(K::ScopeNotAncestor)},
        {"right 4 under 3", [](auto& t) { return t.presentation(t.ask(), t.grant(3), 4); },
         to_byte(K::RightNotGranted)},
        {"wrong epoch",
         [](auto& t) {
             auto set = t.grant();
             set.grant.topology_epoch = 8;
             set.grant.signature = t.root.sign(set.grant.signed_message());
             return t.presentation(t.ask(), set);
         },
         to_byte(K::WrongTopologyEpoch)},
        {"subject floor on right 1 above the generation",
         [](auto& t) {
             Head h;
             h.subnet = 0x05000000;
             const SubnetFactDoor door{t.authorities, t.tables, t.floors, t.members, nullptr};
             EXPECT_TRUE(apply_subnet_control_fact(subject_frame(t.root, t.presenter.entity_id().bytes, 1, 3, 1, h),
                                                   door, kWall));
             return t.presentation(t.ask(), t.grant(3, SubnetId{0x05070000}, 2));
         },
         to_byte(K::Revoked)},
        {"node id of another entity",
         [](auto& t) {
             t.peer = 12345;
             return t.presentation(t.ask(12345), t.grant());
         },
         to_byte(K::WrongSubject)},
        {"pinned to another entity",
         [](auto& t) {
             EXPECT_TRUE(t.admission.pin_identity(t.peer, seeded(0x0C).entity_id().bytes));
             return t.presentation(t.ask(), t.grant());
         },
         to_byte(K::IdentityPinConflict)},
    };
    for (const Case& c : cases) {
        World t;
        const auto m = c.make(t);
        EXPECT_EQ(t.present(m), c.want) << c.what;
        // A refusal never changes the admitted members.
        EXPECT_EQ(t.members.size(), c.want == kSubnetSuccessByte ? 1u : 0u) << c.what;
    }
}

TEST_F(SubnetAdmissionTest, ChallengeBounds) {
    std::vector<AdmissionChallenge> issued;
    for (int i = 0; i < 5; ++i) issued.push_back(ask());
    EXPECT_EQ(admission.pending_for(peer), 4u);
    EXPECT_EQ(present(presentation(issued[0], grant())), to_byte(SubnetErrorKind::WrongChallenge)) << "pushed out";
    EXPECT_EQ(present(presentation(issued[4], grant())), kSubnetSuccessByte);

    // 4,096 peers with fresh challenges: a new peer is refused; once they
    // age out, the sweep makes room.
    SubnetAdmission full(4);
    for (std::uint64_t p = 1; p <= kMaxPendingChallengePeers; ++p)
        ASSERT_TRUE(std::holds_alternative<AdmissionChallenge>(full.handle(p, request(1, {}), ctx())->body));
    auto refused = full.handle(999'999, request(1, {}), ctx());
    EXPECT_EQ(std::get<AdmissionResult>(refused->body).code, 0);
    EXPECT_TRUE(std::holds_alternative<AdmissionChallenge>(full.handle(7, request(1, {}), ctx())->body))
        << "a peer that has a list still gets one";
    now += kChallengeLifetime;
    EXPECT_TRUE(std::holds_alternative<AdmissionChallenge>(full.handle(999'999, request(1, {}), ctx())->body));
    EXPECT_EQ(full.pending_peers(), 1u) << "the sweep left only the new peer";

    // No authority or no session: code 0.
    authorities.clear();
    EXPECT_EQ(std::get<AdmissionResult>(admission.handle(peer, request(1, {}), ctx())->body).code, 0);
}

TEST_F(SubnetAdmissionTest, InFlightPerPeerIsBounded) {
    for (std::uint32_t i = 0; i < kMaxAdmissionsInFlightPerPeer; ++i) EXPECT_TRUE(admission.try_begin(5));
    EXPECT_FALSE(admission.try_begin(5));
    EXPECT_TRUE(admission.try_begin(6)) << "per peer";
    EXPECT_EQ(admission.dropped_in_flight(), 1u);
    admission.end(5);
    EXPECT_TRUE(admission.try_begin(5));
}

TEST(SubnetAdmissionMessage, DecodeChecks) {
    auto with_len = [](std::size_t n, std::uint8_t type) {
        std::vector<std::uint8_t> b(n, 0);
        b[0] = type;
        return b;
    };
    EXPECT_TRUE(SubnetAdmissionMessage::decode(with_len(9, 1)));
    EXPECT_FALSE(SubnetAdmissionMessage::decode(with_len(10, 1)));
    EXPECT_FALSE(SubnetAdmissionMessage::decode(with_len(8, 1)));
    EXPECT_FALSE(SubnetAdmissionMessage::decode(with_len(9, 7)));
    EXPECT_TRUE(SubnetAdmissionMessage::decode(with_len(81, 2)));
    EXPECT_TRUE(SubnetAdmissionMessage::decode(with_len(45, 5)));
    for (int code : {0, 23, 255, 24, 254}) {
        auto b = with_len(10, 4);
        b[9] = static_cast<std::uint8_t>(code);
        EXPECT_EQ(SubnetAdmissionMessage::decode(b).has_value(), code < 24 || code == 255) << code;
    }
    for (int flag : {0, 1, 2}) {
        auto b = with_len(10, 6);
        b[9] = static_cast<std::uint8_t>(flag);
        EXPECT_EQ(SubnetAdmissionMessage::decode(b).has_value(), flag <= 1) << flag;
    }

    // Type 3: version, rights, L and the credential set's own decoding.
    identity::SubnetCredentialSet set;
    set.grant.rights = 1;
    set.grant.not_before = 1;
    set.grant.not_after = 2;
    identity::SubnetPresentation p;
    p.rights = 1;
    const SubnetAdmissionMessage good{9, AdmissionPresentation{p, set.encode(), set}};
    const auto wire = good.encode();
    ASSERT_EQ(wire.size(), 448u);
    EXPECT_EQ(SubnetAdmissionMessage::decode(wire), good);
    auto bad = [&](std::size_t at, std::uint8_t v) {
        auto b = wire;
        b[at] = v;
        return SubnetAdmissionMessage::decode(b).has_value();
    };
    EXPECT_FALSE(bad(9, 2)) << "version";
    EXPECT_FALSE(bad(182, 0)) << "rights 0";
    EXPECT_FALSE(bad(182, 8)) << "rights 8";
    EXPECT_FALSE(bad(249 + 1 + 118, 1)) << "window: not_after = not_before";
    auto longer = wire;
    longer.resize(249 + 4097);
    longer[247] = 0x01;
    longer[248] = 0x10;  // L = 4097
    EXPECT_FALSE(SubnetAdmissionMessage::decode(longer));
}

}  // namespace subnet_admission_test
}  // namespace zor::mesh
