// Subnet admission between two nodes over real UDP on 127.0.0.1: B asks A,
// releases, is admitted again, evicted by a floor of the authority and then
// refused as revoked.
#include <gtest/gtest.h>

#include <chrono>

#include "identity/entity.h"
#include "identity/subnet_grant.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_identity.h"
#include "base/duration.h"
#include "mesh/subnet_state.h"
#include "node_test_util.h"
#include "subnet_frames.h"

namespace zor::mesh {
namespace subnet_admission_road_test {

using testing::NodeTest;

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

TEST_F(NodeTest, SubnetAdmissionRoad) {
    const auto root = testing::signing_key(1);
    testing::Head head;
    head.subnet = 0;
    auto cfg = loopback_config();
    cfg.subnet_authorities = {{head.authority, {root.public_key()}, 3600}};
    cfg.subnet_topology_epoch = head.epoch;
    cfg.peer_backoff_limit = 1;
    auto a = run(MeshNode::create(identity::EntityKeypair::generate(), cfg));
    ASSERT_TRUE(a) << a.error().display();
    const auto b_identity = identity::EntityKeypair::generate();
    auto b = run(MeshNode::create(b_identity, cfg));
    ASSERT_TRUE(b) << b.error().display();

    auto accepted = rt->spawn((*a)->accept((*b)->node_id()));
    auto connected = run((*b)->connect((*a)->local_addr(), (*a)->core()->static_keys.public_key, (*a)->node_id()));
    ASSERT_TRUE(connected) << connected.error().display();
    auto joined = run(accepted.join());
    ASSERT_TRUE(joined && *joined);
    ASSERT_TRUE((*a)->start());
    ASSERT_TRUE((*b)->start());

    identity::SubnetCredentialSet set;
    auto& g = set.grant;
    g.authority = head.authority;
    g.subnet = SubnetId{0x05070000};
    g.topology_epoch = head.epoch;
    g.issuer = root.public_key();
    g.subject = b_identity.entity_id().bytes;
    g.rights = 3;
    g.generation = 1;
    g.not_before = unix_now() - 10;
    g.not_after = unix_now() + 600;
    g.signature = root.sign(g.signed_message());

    const std::uint64_t a_id = (*a)->node_id();
    const std::uint64_t b_id = (*b)->node_id();
    auto admitted = run((*b)->request_subnet_admission(a_id, set, SubnetId{0x05070100}, 1));
    ASSERT_TRUE(admitted) << admitted.error().display();
    EXPECT_EQ(*admitted, kSubnetSuccessByte);
    auto member = (*a)->subnet()->admitted->get(b_id);
    ASSERT_TRUE(member);
    EXPECT_EQ(member->subject, b_identity.entity_id().bytes);

    auto released = run((*b)->release_subnet_admission(a_id, head.authority, SubnetId{0x05070100}));
    ASSERT_TRUE(released);
    EXPECT_TRUE(*released);
    released = run((*b)->release_subnet_admission(a_id, head.authority, SubnetId{0x05070100}));
    ASSERT_TRUE(released);
    EXPECT_FALSE(*released);

    admitted = run((*b)->request_subnet_admission(a_id, set, SubnetId{0x05070100}, 1));
    ASSERT_TRUE(admitted);
    EXPECT_EQ(*admitted, kSubnetSuccessByte);
    ASSERT_TRUE((*a)->apply_subnet_control_fact(testing::floor_frame(root, 1, 1, head))->applied);
    EXPECT_FALSE((*a)->subnet()->admitted->get(b_id)) << "evicted by the authority's floor";

    // Asking for a right the grant lacks.
    auto refused = run((*b)->request_subnet_admission(a_id, set, SubnetId{0x05070100}, 4));
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, to_byte(SubnetErrorKind::RightNotGranted));

    // Admission pins into the node's one peer entity table: B's node id
    // bound there to another entity is a conflict (a grant above the floor).
    identity::SubnetCredentialSet above = set;
    above.grant.generation = 2;
    above.grant.signature = root.sign(above.grant.signed_message());
    PeerEntities& entities = (*a)->peer_identity()->entities;
    EXPECT_EQ(entities.get(b_id)->bytes, b_identity.entity_id().bytes) << "pinned by the admission";
    ASSERT_TRUE(entities.forget_peer(b_id));
    ASSERT_EQ(entities.register_peer_entity(b_id, identity::EntityKeypair::generate().entity_id()),
              EntityBinding::Registered);
    refused = run((*b)->request_subnet_admission(a_id, above, SubnetId{0x05070100}, 1));
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, to_byte(SubnetErrorKind::IdentityPinConflict));
    EXPECT_FALSE((*a)->subnet()->admitted->get(b_id));

    // With the pin gone and the authority's floor raised to 3, B's grant of
    // generation 2 is below it: refused as revoked, code 9 on the wire, and
    // B stays out.
    ASSERT_TRUE(entities.forget_peer(b_id));
    ASSERT_TRUE((*a)->apply_subnet_control_fact(testing::floor_frame(root, 3, 2, head))->applied);
    refused = run((*b)->request_subnet_admission(a_id, above, SubnetId{0x05070100}, 1));
    ASSERT_TRUE(refused) << refused.error().display();
    EXPECT_EQ(*refused, 9);
    EXPECT_FALSE((*a)->subnet()->admitted->get(b_id));

    // B in cooldown at A (one strike is the limit here): its requests are
    // dropped unanswered.
    (*a)->peer_identity()->peer_backoff->record_strike(b_id, monotonic_nanos());
    const std::uint64_t dropped = (*a)->subnet()->admission_dropped.load();
    auto unanswered = run((*b)->request_subnet_admission(a_id, above, SubnetId{0x05070100}, 1));
    ASSERT_FALSE(unanswered);
    EXPECT_EQ(unanswered.error().display(), "transient error: subnet admission: no answer within 5 s");
    EXPECT_EQ((*a)->subnet()->admission_dropped.load(), dropped + 1);

    run((*b)->shutdown());
    run((*a)->shutdown());
}

}  // namespace subnet_admission_road_test
}  // namespace zor::mesh
