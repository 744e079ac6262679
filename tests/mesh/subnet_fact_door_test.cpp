// The subnet fact door: the tables, the window rule, eviction of admitted
// members by floors, and a floor persisted across a rebuilt node.
#include "mesh/subnet/fact_door.h"

#include <gtest/gtest.h>

#include <chrono>

#include "identity/entity.h"
#include "identity/subnet_grant.h"
#include "mesh/node.h"
#include "mesh/subnet_state.h"
#include "node_test_util.h"
#include "subnet_frames.h"
#include "support/temp_dir.h"

namespace zor::mesh {
namespace subnet_fact_door_test {

using namespace zor::mesh::testing;

constexpr std::uint64_t kNow = 1'800'000'000;

class SubnetFactDoorTest : public ::testing::Test {
  protected:
    crypto::Ed25519SigningKey root = signing_key(1);
    Head head;
    std::vector<SubnetAuthorityConfig> authorities{{head.authority, {root.public_key()}, 3600}};
    SubnetFactTables tables{4};
    SubnetFloors floors{4};
    AdmittedMembers members{4};

    Result<SubnetFactOutcome, SubnetErrorKind> apply(const std::vector<std::uint8_t>& frame, std::uint64_t now = kNow) {
        return apply_subnet_control_fact(frame, SubnetFactDoor{authorities, tables, floors, members, nullptr}, now);
    }
    AdmittedMember member(std::uint64_t id, std::uint64_t revision, const Key32& subject, std::uint8_t rights = 1) {
        AdmittedMember m;
        m.authority = head.authority;
        m.subject = subject;
        m.node_id = id;
        m.floor_revision = revision;
        m.admitted_subnet = SubnetId{0x05070000};
        m.topology_epoch = head.epoch;
        m.rights = rights;
        return m;
    }
};

TEST_F(SubnetFactDoorTest, DescribedFactsApplyOncePerRevision) {
    using K = SubnetFactKind;
    EXPECT_EQ(apply(descriptor_frame(root, 5)).value(), (SubnetFactOutcome{K::Descriptor, true}));
    EXPECT_EQ(apply(descriptor_frame(root, 5)).value(), (SubnetFactOutcome{K::Descriptor, false}));
    EXPECT_EQ(apply(descriptor_frame(root, 4)).value(), (SubnetFactOutcome{K::Descriptor, false}));
    EXPECT_EQ(apply(descriptor_frame(root, 6)).value(), (SubnetFactOutcome{K::Descriptor, true}));
    auto stored = tables.get(K::Descriptor, head.authority, head.epoch, SubnetId{head.subnet});
    ASSERT_TRUE(stored);
    EXPECT_EQ(std::get<SubnetDescriptorBody>(stored->body).revision, 6u);

    Head unknown = head;
    unknown.authority = key32(0xEE);
    EXPECT_EQ(apply(descriptor_frame(root, 1, unknown)).error(), SubnetErrorKind::UnknownAuthority);
    EXPECT_EQ(apply(descriptor_frame(signing_key(9), 1)).error(), SubnetErrorKind::IssuerNotAuthorized);
    auto flipped = descriptor_frame(root, 7);
    flipped[100] ^= 1;
    EXPECT_EQ(apply(flipped).error(), SubnetErrorKind::InvalidSignature);
    EXPECT_FALSE(tables.get(K::Descriptor, unknown.authority, head.epoch, SubnetId{head.subnet}));
}

TEST_F(SubnetFactDoorTest, WindowsStretchSixtySecondsBothWays) {
    struct Case {
        std::uint64_t not_before, not_after;
        std::optional<SubnetErrorKind> want;
    };
    const Case cases[] = {
        {kNow - 1000, kNow - 59, std::nullopt},
        {kNow - 1000, kNow - 60, SubnetErrorKind::Expired},
        {kNow + 60, kNow + 1000, std::nullopt},
        {kNow + 61, kNow + 1000, SubnetErrorKind::NotYetValid},
    };
    for (const Case& c : cases) {
        auto r = apply(gateway_frame(root, c.not_before, c.not_after));
        EXPECT_EQ(r ? std::nullopt : std::optional(r.error()), c.want) << c.not_before << ".." << c.not_after;
    }
}

TEST_F(SubnetFactDoorTest, FloorsEvictTheMembersTheyBar) {
    members.insert(1, member(1, 0, key32(0x51)));
    members.insert(2, member(2, 0, key32(0x52)));
    AdmittedMember other = member(3, 0, key32(0x51));
    other.authority = key32(0xB2);
    members.insert(3, other);

    // A first revocation floor: the counter becomes 1, every member of the
    // authority admitted at 0 goes.
    ASSERT_TRUE(apply(floor_frame(root, 3, 1)).value().applied);
    EXPECT_FALSE(members.get(1));
    EXPECT_FALSE(members.get(2));
    EXPECT_TRUE(members.get(3)) << "another authority's member stays";

    // Members admitted after it stay through a stale floor.
    members.insert(4, member(4, 1, key32(0x54)));
    EXPECT_FALSE(apply(floor_frame(root, 3, 2)).value().applied);
    EXPECT_TRUE(members.get(4));

    // A subject floor removes that subject's members holding a floored right.
    members.insert(5, member(5, 1, key32(0x55), 1));
    members.insert(6, member(6, 1, key32(0x55), 2));
    ASSERT_TRUE(apply(subject_frame(root, key32(0x55), 1, 2, 1)).value().applied);
    EXPECT_FALSE(members.get(5));
    EXPECT_TRUE(members.get(6)) << "right 2 holds no floor";
    EXPECT_TRUE(members.get(4));

    EXPECT_TRUE(members.release(6, head.authority, SubnetId{0x05070000}));
    EXPECT_FALSE(members.release(6, head.authority, SubnetId{0x05070000}));
    EXPECT_FALSE(members.release(4, head.authority, SubnetId{0x05080000})) << "another subnet";
}

using SubnetFactDoorNodeTest = NodeTest;

// A floor applied through a node's door is persisted: a node rebuilt on the
// same store refuses a grant below it.
TEST_F(SubnetFactDoorNodeTest, AFloorSurvivesTheNodeAndRefusesOlderGrants) {
    zor::testing::TempDir tmp;
    const auto root = signing_key(1);
    Head head;
    head.subnet = 0x05000000;
    auto cfg = loopback_config();
    cfg.subnet_floor_store_dir = tmp.path() / "floors";
    cfg.subnet_authorities = {{head.authority, {root.public_key()}, 3600}};
    {
        auto node = run(MeshNode::create(identity::EntityKeypair::generate(), cfg));
        ASSERT_TRUE(node) << node.error().display();
        auto first = (*node)->apply_subnet_control_fact(floor_frame(root, 5, 1, head));
        ASSERT_TRUE(first);
        EXPECT_TRUE(first->applied);
        EXPECT_FALSE((*node)->apply_subnet_control_fact(floor_frame(root, 5, 1, head))->applied);
    }
    auto rebuilt = run(MeshNode::create(identity::EntityKeypair::generate(), cfg));
    ASSERT_TRUE(rebuilt) << rebuilt.error().display();
    const SubnetFloors& floors = *(*rebuilt)->subnet()->floors;
    EXPECT_EQ(floors.effective_floor(head.authority, head.epoch, SubnetId{0x05070000}), 5u);

    // A grant of generation 4 under it: revoked; generation 5 passes.
    const auto subject = identity::EntityKeypair::generate();
    const std::uint64_t now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    for (std::uint32_t generation : {4u, 5u}) {
        identity::SubnetCredentialSet set;
        identity::SubnetGrant& g = set.grant;
        g.authority = head.authority;
        g.subnet = SubnetId{0x05070000};
        g.topology_epoch = head.epoch;
        g.issuer = root.public_key();
        g.subject = subject.entity_id().bytes;
        g.rights = 1;
        g.generation = generation;
        g.not_before = now - 10;
        g.not_after = now + 600;
        g.signature = root.sign(g.signed_message());
        auto r = set.verify(g.subject, cfg.subnet_authorities[0], head.epoch, floors, now);
        if (generation == 4) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), SubnetErrorKind::Revoked);
        } else {
            EXPECT_TRUE(r) << display(r.error());
        }
    }
}

}  // namespace subnet_fact_door_test
}  // namespace zor::mesh

#include "mesh/subnet/policy_tags.h"

namespace zor::mesh {
namespace subnet_fact_door_test {

TEST(SubnetPolicyTags, AssignsFromTheTagsTexts) {
    identity::SubnetPolicy policy;
    policy.add_rule(std::move(identity::SubnetRule("region:", 0).map("eu", 3).map("asia", 9)));
    capability::TagSet tags{capability::Tag::plain("region:eu"), capability::Tag::plain("zone:a")};
    EXPECT_EQ(assign_tag_set(policy, tags), SubnetId{0x03000000});
    tags.insert(capability::Tag::plain("region:asia"));
    EXPECT_EQ(assign_tag_set(policy, tags), SubnetId{0x09000000}) << "whatever the set's order";
    EXPECT_EQ(assign_tag_set(identity::SubnetPolicy{}, tags), SubnetId{});
}

}  // namespace subnet_fact_door_test
}  // namespace zor::mesh
