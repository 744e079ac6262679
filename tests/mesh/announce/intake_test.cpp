// The intake of received capability announcements on a built node (no
// sessions: relays find nobody to send to): the order of the checks, that a
// rejected copy leaves no trace, the hop limit, the relayed copy, and what
// reaches the capability index.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "capability/announcement.h"
#include "identity/entity.h"
#include "mesh/announce/fold_adapter.h"
#include "mesh/announce/intake_tables.h"
#include "mesh/announce/relayed_origins.h"
#include "mesh/loops/maintenance_sweep.h"
#include "mesh/authority/revocation_store.h"
#include "mesh/org_state.h"
#include "identity/org.h"
#include "mesh/capability/capability_index.h"
#include "mesh/capability_state.h"
#include "mesh/dispatch/announce.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_identity.h"
#include "mesh/peer_table.h"
#include "mesh/subnet_state.h"
#include "capability/filter.h"
#include "identity/subnet_policy.h"
#include "mesh/config.h"
#include "mesh/transport.h"
#include "net/router.h"
#include "net/peer_session.h"
#include "net/routing_table.h"
#include "support/handshake_keys.h"
#include "../node_test_util.h"

namespace zor::mesh {
namespace announce_intake_test {

using capability::CapabilityAnnouncement;

identity::EntityKeypair keypair(uint8_t n) {
    std::array<uint8_t, 32> seed{};
    seed[0] = n;
    seed[1] = 0xA7;
    return identity::EntityKeypair::from_seed(seed);
}

CapabilityAnnouncement announcement(const identity::EntityKeypair& kp, uint64_t version, uint8_t hop,
                                    std::vector<std::string> tags = {"zrpc:svc"}) {
    CapabilityAnnouncement a;
    a.node_id = kp.node_id();
    a.entity_id = kp.entity_id();
    a.version = version;
    a.timestamp_ns = wall_nanos();
    a.ttl_secs = 300;
    for (const auto& t : tags) a.capabilities.tags.insert(*capability::Tag::parse(t));
    a.sign(kp);
    a.hop_count = hop;  // not signed
    return a;
}

class AnnounceIntakeTest : public testing::NodeTest {
protected:
    std::shared_ptr<MeshNode> node(bool require_signed = true) {
        auto cfg = loopback_config();
        cfg.require_signed_capabilities = require_signed;
        auto r = run(MeshNode::create(keypair(200), std::move(cfg)));
        EXPECT_TRUE(r) << r.error().display();
        return *r;
    }
    static IntakeResult take(const MeshNode& n, uint64_t sender, const CapabilityAnnouncement& a) {
        return take_announcement(*AnnounceIntake::of(n), sender, a.serialize(), monotonic_nanos());
    }
    static std::optional<CapabilityIndex::Entry> folded(const MeshNode& n, uint64_t origin) {
        return n.capabilities()->index->entry(origin);
    }
    static const AnnounceCounters& counters(const MeshNode& n) { return *n.capabilities()->announce_counters; }
    // One kind-0x0C00 packet of `events` from `sender`, through the session
    // handler's dispatch as a received packet goes.
    static Admission dispatch_events(const MeshNode& n, uint64_t sender, const std::vector<std::string>& events) {
        std::vector<uint8_t> payload;
        for (const auto& e : events) {
            const uint32_t len = static_cast<uint32_t>(e.size());
            for (int i = 0; i < 4; ++i) payload.push_back(static_cast<uint8_t>(len >> (8 * i)));
            payload.insert(payload.end(), e.begin(), e.end());
        }
        SessionHandlerParts parts;
        parts.inbound = n.inbound();
        parts.peer_node_id = sender;
        parts.announce = AnnounceIntake::of(n);
        InboundSessionHandler handler(std::move(parts));
        InboundPacket packet;
        packet.header.subprotocol = SUBPROTOCOL_CAPABILITY_ANNOUNCE;
        packet.header.stream_id = kNoStream;
        packet.header.event_count = static_cast<uint16_t>(events.size());
        packet.payload = Bytes::from_vector(std::move(payload));
        wire::ReliabilityMode stream;
        return handler.dispatch(packet, stream, false);
    }
};

TEST_F(AnnounceIntakeTest, DirectCopyAppliedOnceAndTheRelayedCopyOnceMore) {
    auto n = node();
    const auto o = keypair(1);
    const auto a = announcement(o, 5, 0);
    EXPECT_EQ(take(*n, o.node_id(), a), IntakeResult::Applied);
    ASSERT_TRUE(folded(*n, o.node_id()));
    EXPECT_EQ(folded(*n, o.node_id())->record.tags, std::vector<std::string>{"zrpc:svc"});
    EXPECT_EQ(n->peer_identity()->entities.get(o.node_id()), o.entity_id());
    auto kept = n->capabilities()->relayed_announcements->get(o.node_id());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->announcement.hop_count, 1);
    EXPECT_EQ(kept->announcement.verify(), capability::AnnouncementVerification::Verified);

    EXPECT_EQ(take(*n, o.node_id(), a), IntakeResult::Dropped);
    EXPECT_EQ(counters(*n).get(AnnounceDrop::AlreadySeen), 1u);
    auto relayed = a;
    relayed.hop_count = 1;
    EXPECT_EQ(take(*n, 4242, relayed), IntakeResult::Applied);  // the direct flag is part of the key
    EXPECT_EQ(counters(*n).applied.load(), 2u);
}

TEST_F(AnnounceIntakeTest, DirectSignedCopiesRecordTheSendersSubnetAndSameSubnetUsesThePolicy) {
    auto policy = std::make_shared<identity::SubnetPolicy>();
    policy->add_rule(identity::SubnetRule("site:", 0).map("a", 5).map("b", 6));
    const std::vector<std::string> site_a{"site:a"}, site_b{"site:b"};
    const SubnetId own = policy->assign(std::span<const std::string>(site_a));
    const SubnetId other = policy->assign(std::span<const std::string>(site_b));
    ASSERT_NE(own, other);
    auto cfg = loopback_config();
    cfg.subnet_policy = policy;
    cfg.subnet = own;
    auto r = run(MeshNode::create(keypair(200), std::move(cfg)));
    ASSERT_TRUE(r) << r.error().display();
    auto n = *r;

    const auto near = keypair(1), far = keypair(2), relayed = keypair(3);
    EXPECT_EQ(take(*n, near.node_id(), announcement(near, 5, 0, site_a)), IntakeResult::Applied);
    EXPECT_EQ(take(*n, far.node_id(), announcement(far, 5, 0, site_b)), IntakeResult::Applied);
    EXPECT_EQ(take(*n, 4242, announcement(relayed, 5, 1, site_a)), IntakeResult::Applied);
    const auto& subnets = *n->subnet()->peer_subnets;
    EXPECT_EQ(subnets.get(near.node_id()), own);
    EXPECT_EQ(subnets.get(far.node_id()), other);
    EXPECT_FALSE(subnets.get(relayed.node_id())) << "only a direct copy names its sender's subnet";
    EXPECT_FALSE(subnets.get(4242));
    // A newer direct copy with other tags replaces the record.
    EXPECT_EQ(take(*n, near.node_id(), announcement(near, 6, 0, site_b)), IntakeResult::Applied);
    EXPECT_EQ(subnets.get(near.node_id()), other);

    // "same_subnet": the candidates whose tags the policy puts in the node's
    // own subnet, relayed or not.
    capability::ScopeFilter scope;
    scope.kind = capability::ScopeFilter::Kind::SameSubnet;
    EXPECT_EQ(n->find_nodes_scoped(capability::CapabilityFilter{}, scope), std::vector<uint64_t>{relayed.node_id()});
    run(n->shutdown());
}

TEST_F(AnnounceIntakeTest, AnAppliedAnnouncementClearsItsOriginsPerNodeEntryLast) {
    auto n = node();
    std::vector<uint64_t> forgotten;
    n->capabilities()->forget_node_entry = [&](uint64_t id) {
        forgotten.push_back(id);
        EXPECT_TRUE(folded(*n, id)) << "the fold is applied first";
    };
    const auto o = keypair(1);
    const auto a = announcement(o, 5, 0);
    EXPECT_EQ(take(*n, o.node_id(), a), IntakeResult::Applied);
    EXPECT_EQ(take(*n, o.node_id(), a), IntakeResult::Dropped);  // seen: nothing cleared
    EXPECT_EQ(forgotten, std::vector<uint64_t>{o.node_id()});
}

TEST_F(AnnounceIntakeTest, RejectedCopiesLeaveNoTrace) {
    auto n = node();
    struct Case {
        const char* name;
        CapabilityAnnouncement a;
        uint64_t sender;
        AnnounceDrop why;
    };
    std::vector<Case> cases;
    {
        const auto k = keypair(10);
        cases.push_back({"direct copy from another node", announcement(k, 1, 0), 777, AnnounceDrop::DirectFromOther});
    }
    cases.push_back({"own announcement back", announcement(n->core()->identity, 1, 1), 777,
                     AnnounceDrop::OwnAnnouncement});
    {
        const auto k = keypair(11);
        auto a = announcement(k, 1, 0);
        a.capabilities.tags.insert(*capability::Tag::parse("forged"));
        cases.push_back({"tag changed after signing", a, k.node_id(), AnnounceDrop::BadSignature});
    }
    {
        const auto k = keypair(12);
        auto a = announcement(k, 1, 1);
        a.node_id = 0x1234;
        a.sign(k);  // a valid signature over the wrong node id
        cases.push_back({"node id not the entity's", a, 777, AnnounceDrop::NodeIdMismatch});
    }
    {
        const auto k = keypair(13);
        auto a = announcement(k, 1, 0);
        a.signature.reset();
        cases.push_back({"unsigned while required", a, k.node_id(), AnnounceDrop::Unsigned});
    }
    {
        const auto k = keypair(14);
        auto a = announcement(k, 1, 0);
        a.allowed_groups.assign(65, capability::GroupIdBytes{});
        a.sign(k);
        cases.push_back({"65 allowed groups", a, k.node_id(), AnnounceDrop::AllowListTooLong});
    }
    for (const auto& c : cases) {
        EXPECT_EQ(take(*n, c.sender, c.a), IntakeResult::Dropped) << c.name;
        EXPECT_EQ(counters(*n).get(c.why), 1u) << c.name;
        EXPECT_FALSE(n->capabilities()->announcement_seen->contains({c.a.node_id, c.a.version, c.a.hop_count == 0}))
            << c.name;
        EXPECT_FALSE(n->capabilities()->relayed_announcements->get(c.a.node_id)) << c.name;
        EXPECT_FALSE(n->peer_identity()->entities.get(c.sender)) << c.name;
    }
    EXPECT_EQ(n->capabilities()->index->size(), 0u);
    EXPECT_EQ(counters(*n).relays_started.load(), 0u);

    const auto k = keypair(15);
    auto a = announcement(k, 1, 0);
    a.allowed_groups.assign(64, capability::GroupIdBytes{});
    a.sign(k);
    EXPECT_EQ(take(*n, k.node_id(), a), IntakeResult::Applied) << "64 allowed groups";
    EXPECT_EQ(take_announcement(*AnnounceIntake::of(*n), 1, "{\"node_id\":1} trailing", 0), IntakeResult::Dropped);
    EXPECT_EQ(counters(*n).get(AnnounceDrop::Unparsable), 1u);
}

TEST_F(AnnounceIntakeTest, UnsignedAcceptedOnlyWhenSignaturesAreNotRequired) {
    auto n = node(false);
    const auto k = keypair(20);
    auto a = announcement(k, 1, 0);
    a.signature.reset();
    EXPECT_EQ(take(*n, k.node_id(), a), IntakeResult::Applied);
    EXPECT_TRUE(folded(*n, k.node_id()));
    EXPECT_FALSE(n->capabilities()->relayed_announcements->get(k.node_id()));  // unsigned copies are not kept
    EXPECT_EQ(counters(*n).relays_started.load(), 1u);                         // but relayed
    EXPECT_FALSE(n->peer_identity()->entities.get(k.node_id()));       // nor bound
}

TEST_F(AnnounceIntakeTest, HopLimitStopsTheRelayNotTheFold) {
    auto n = node();
    struct Case {
        uint8_t hop;
        std::optional<uint8_t> relayed_hop;
    } cases[] = {{14, 15}, {15, std::nullopt}, {255, std::nullopt}};
    uint8_t seed = 30;
    for (const auto& c : cases) {
        const auto k = keypair(seed++);
        const uint64_t relays = counters(*n).relays_started.load();
        EXPECT_EQ(take(*n, 777, announcement(k, 1, c.hop)), IntakeResult::Applied) << int(c.hop);
        EXPECT_TRUE(folded(*n, k.node_id())) << int(c.hop);
        auto kept = n->capabilities()->relayed_announcements->get(k.node_id());
        EXPECT_EQ(kept ? std::optional<uint8_t>(kept->announcement.hop_count) : std::nullopt, c.relayed_hop)
            << int(c.hop);
        EXPECT_EQ(counters(*n).relays_started.load() - relays, c.relayed_hop ? 1u : 0u) << int(c.hop);
    }
}

TEST_F(AnnounceIntakeTest, AnOlderVersionIsRelayedButTheNewerCopyStaysKept) {
    auto n = node();
    const auto k = keypair(40);
    EXPECT_EQ(take(*n, 777, announcement(k, 5, 1)), IntakeResult::Applied);
    EXPECT_EQ(take(*n, 777, announcement(k, 4, 1)), IntakeResult::Applied);
    EXPECT_EQ(counters(*n).relays_started.load(), 2u);
    EXPECT_EQ(n->capabilities()->relayed_announcements->get(k.node_id())->announcement.version, 5u);
}

TEST_F(AnnounceIntakeTest, ReservedMetadataAndUnbackedHeatStayOutOfTheFoldButTravelOn) {
    auto n = node();
    const auto k = keypair(50);
    auto a = announcement(k, 1, 0, {"causal:K:7", "heat:K=0.50", "heat:L=0.90"});
    a.capabilities.metadata = {{"owner", "x"}, {"priority", "9"}, {"region", "eu"}};
    a.sign(k);
    EXPECT_EQ(take(*n, k.node_id(), a), IntakeResult::Applied);
    auto entry = folded(*n, k.node_id());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->record.metadata, (std::vector<std::pair<std::string, std::string>>{{"region", "eu"}}));
    EXPECT_EQ(std::set<std::string>(entry->record.tags.begin(), entry->record.tags.end()),
              (std::set<std::string>{"causal:K:7", "heat:K=0.50"}));
    auto kept = n->capabilities()->relayed_announcements->get(k.node_id());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->announcement.capabilities.metadata.size(), 3u);
    EXPECT_EQ(kept->announcement.capabilities.tags.size(), 3u);
}

TEST_F(AnnounceIntakeTest, RelayedCopiesTeachARouteThroughTheSenderAtHopCountPlusTwo) {
    auto n = node();
    auto at = [](uint16_t port) { return net::PeerAddr::udp(SocketAddr::v4({127, 0, 0, 1}, port)); };
    // Sender 501 answers at its own address; sender 502's address names
    // another node (a relay in front of it), so only the address is learned.
    n->peers()->sessions.insert(501, SessionEntry{nullptr, at(7001), PeerPathKind::Direct});
    n->peers()->path_index.insert(at(7001), 501);
    n->peers()->sessions.insert(502, SessionEntry{nullptr, at(7002), PeerPathKind::Relayed});
    n->peers()->path_index.insert(at(7002), 999);
    const auto via = keypair(60);
    const auto direct = keypair(61);
    const auto routes = n->transport()->router->routes();

    EXPECT_EQ(take(*n, 501, announcement(via, 1, 1)), IntakeResult::Applied);
    auto e = routes->entry(via.node_id());
    ASSERT_TRUE(e && e->learned_route);
    EXPECT_EQ(e->learned_route->hops, 3);
    EXPECT_EQ(e->learned_route->origin, std::optional<uint64_t>(501));
    EXPECT_EQ(e->learned_route->next_hop, at(7001));
    EXPECT_FALSE(e->static_route);

    EXPECT_EQ(take(*n, 502, announcement(direct, 1, 4)), IntakeResult::Applied);
    e = routes->entry(direct.node_id());
    ASSERT_TRUE(e && e->static_route);
    EXPECT_EQ(e->static_route->hops, 6);
    EXPECT_EQ(e->static_route->next_hop, at(7002));
    EXPECT_FALSE(e->learned_route);

    // A direct copy teaches nothing; neither does a sender without a session.
    const auto self_announced = keypair(62);
    n->peers()->sessions.insert(self_announced.node_id(),
                                SessionEntry{nullptr, at(7003), PeerPathKind::Direct});
    EXPECT_EQ(take(*n, self_announced.node_id(), announcement(self_announced, 1, 0)), IntakeResult::Applied);
    EXPECT_FALSE(routes->entry(self_announced.node_id()));
    const auto unknown_sender = keypair(63);
    EXPECT_EQ(take(*n, 503, announcement(unknown_sender, 1, 1)), IntakeResult::Applied);
    EXPECT_FALSE(routes->entry(unknown_sender.node_id()));
}

TEST_F(AnnounceIntakeTest, APacketsBadEventIsDroppedAndTheOthersApplied) {
    auto n = node();
    const auto first = keypair(70);
    const auto third = keypair(71);
    EXPECT_EQ(dispatch_events(*n, 777, {announcement(first, 1, 1).serialize(), "{not json",
                                        announcement(third, 1, 1).serialize()}),
              Admission::Taken);
    EXPECT_TRUE(folded(*n, first.node_id()));
    EXPECT_TRUE(folded(*n, third.node_id()));
    EXPECT_EQ(counters(*n).get(AnnounceDrop::Unparsable), 1u);
}

// An announcement of `member` carrying a certificate of `org` at
// `generation`, valid around the wall clock, signed by the member.
CapabilityAnnouncement owned_announcement(const identity::EntityKeypair& member, const identity::EntityKeypair& org,
                                          uint32_t generation, uint64_t version = 1) {
    identity::OrgCertificate c;
    c.org_id = org.entity_id().bytes;
    c.member = member.entity_id().bytes;
    c.not_before = wall_nanos() / 1'000'000'000 - 100;
    c.not_after = c.not_before + 86'400;
    c.generation = generation;
    c.signature = org.sign(c.signing_bytes());
    CapabilityAnnouncement a;
    a.node_id = member.node_id();
    a.entity_id = member.entity_id();
    a.version = version;
    a.timestamp_ns = wall_nanos();
    a.ttl_secs = 300;
    a.owner_cert = capability::OwnerCert::from_bytes(c.to_bytes());
    a.sign(member);
    return a;
}

TEST_F(AnnounceIntakeTest, AVerifiedOwnerCertificateBindsTheEntryUnlessTheInstalledFloorIsAboveIt) {
    auto n = node();
    const auto org = keypair(90);
    const auto unfloored = keypair(1), at_floor = keypair(2), below = keypair(3);
    const auto key = [&](const identity::EntityKeypair& m) { return floor_key(org.entity_id().bytes, m.entity_id().bytes); };
    n->org()->revocation.store(RevocationStore::detached(FloorView{{key(at_floor), 4}, {key(below), 5}}));

    struct Case {
        const identity::EntityKeypair* member;
        bool owned;
    };
    for (const Case c : {Case{&unfloored, true}, Case{&at_floor, true}, Case{&below, false}}) {
        ASSERT_EQ(take(*n, c.member->node_id(), owned_announcement(*c.member, org, 4)), IntakeResult::Applied);
        const auto e = folded(*n, c.member->node_id());
        ASSERT_TRUE(e);
        EXPECT_EQ(e->record.org_owned, c.owned);
        if (c.owned) {
            const capability::OwnerBinding want{org.entity_id().bytes, c.member->entity_id().bytes, 4};
            EXPECT_EQ(e->record.owner, want);
        } else {
            EXPECT_FALSE(e->record.owner);
        }
    }
}

TEST(FoldOwnedAnnouncement, AFloorRaisedBetweenTheBindingAndTheInsertRetractsTheOwnership) {
    const auto member = keypair(1), org = keypair(90);
    const auto a = owned_announcement(member, org, 4);
    const uint64_t now = wall_nanos() / 1'000'000'000;
    const auto raised = std::make_shared<const FloorView>(
        FloorView{{floor_key(org.entity_id().bytes, member.entity_id().bytes), 5}});

    CapabilityIndex index;
    std::vector<uint8_t> events;
    index.set_observer([&](CapabilityFoldEvent e) { events.push_back(e.kind); });
    int reads = 0;
    const OwnershipFloorSource floors = [&]() -> std::shared_ptr<const FloorView> {
        return ++reads == 1 ? nullptr : raised;
    };
    EXPECT_EQ(fold_owned_announcement(index, a, true, floors, now), ApplyOutcome::Inserted);
    EXPECT_EQ(reads, 2);
    const auto e = index.entry(member.node_id());
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->record.owner) << "bound against the floors read first";
    EXPECT_FALSE(e->record.org_owned) << "then retracted at the floor read after the insert";
    EXPECT_EQ(events, std::vector<uint8_t>{kFoldEventOwnershipRetracted});

    // An unverified signature earns no binding: the floors are not read.
    CapabilityIndex other;
    reads = 0;
    EXPECT_EQ(fold_owned_announcement(other, a, false, floors, now), ApplyOutcome::Inserted);
    EXPECT_EQ(reads, 0);
    EXPECT_FALSE(other.entry(member.node_id())->record.owner);
}

// A relayed copy (hop count `hop`) signed by `kp` with its own ttl_secs and
// timestamp.
CapabilityAnnouncement stamped(const identity::EntityKeypair& kp, uint8_t hop, uint32_t ttl, uint64_t stamp_ns,
                               uint64_t version = 1) {
    auto a = announcement(kp, version, 0);
    a.ttl_secs = ttl;
    a.timestamp_ns = stamp_ns;
    a.sign(kp);
    a.hop_count = hop;
    return a;
}

constexpr uint64_t kSec = 1'000'000'000;

class BoundedIntakeTest : public AnnounceIntakeTest {
protected:
    std::shared_ptr<MeshNode> bounded_node(uint64_t per_peer, uint64_t total) {
        auto cfg = loopback_config();
        cfg.announcement_bounds.relayed_origins_per_peer = per_peer;
        cfg.announcement_bounds.relayed_origins_total = total;
        auto r = run(MeshNode::create(keypair(200), std::move(cfg)));
        EXPECT_TRUE(r) << r.error().display();
        return *r;
    }
    // The node's own entry in its fold, from its own announcement.
    void announce_own(MeshNode& n) {
        capability::CapabilitySet set;
        set.tags.insert(*capability::Tag::parse("gpu"));
        ASSERT_TRUE(run(n.announce_capabilities(std::move(set))));
        ASSERT_TRUE(folded(n, n.node_id()));
    }
    static IntakeResult take_at(const MeshNode& n, uint64_t sender, const CapabilityAnnouncement& a, uint64_t mono,
                                uint64_t wall) {
        return take_announcement(*AnnounceIntake::of(n), sender, a.serialize(), mono, wall);
    }
    static bool traced(const MeshNode& n, uint64_t origin, uint64_t version, bool direct) {
        const auto& caps = *n.capabilities();
        return folded(n, origin) || caps.announcement_seen->contains({origin, version, direct}) ||
               caps.relayed_announcements->get(origin) || caps.relayed_origins->holds(origin);
    }
};

// One peer relays announcements signed by 20,000 fresh keys, each node id
// matching its key and ttl_secs 2^32-1, through the session handler. Only its
// quota of origins gets in (and on to other peers); every other copy is
// refused before its signature is checked, and a directly connected peer's
// entry and the node's own stay.
TEST_F(BoundedIntakeTest, AFloodOfFreshRelayedOriginsFromOnePeerStopsAtItsQuota) {
    auto cfg_probe = loopback_config();
    const uint64_t quota = cfg_probe.announcement_bounds.relayed_origins_per_peer;
    ASSERT_LT(quota, 1000u) << "the defaults bound a peer to a few hundred origins";
    auto n = node();
    announce_own(*n);
    const auto direct = keypair(1);
    ASSERT_EQ(take(*n, direct.node_id(), announcement(direct, 1, 0)), IntakeResult::Applied);

    constexpr uint64_t kFlooder = 0xF100D;
    constexpr size_t kFlood = 20'000, kPerPacket = 40;
    std::vector<std::string> events;
    for (size_t i = 0; i < kFlood; ++i) {
        std::array<uint8_t, 32> seed{};
        for (int b = 0; b < 8; ++b) seed[b] = static_cast<uint8_t>(i >> (8 * b));
        seed[31] = 0xF1;
        const auto fresh = identity::EntityKeypair::from_seed(seed);
        events.push_back(stamped(fresh, 1, UINT32_MAX, wall_nanos()).serialize());
        if (events.size() == kPerPacket || i + 1 == kFlood) {
            ASSERT_EQ(dispatch_events(*n, kFlooder, events), Admission::Taken);
            events.clear();
        }
    }

    const auto& caps = *n->capabilities();
    EXPECT_EQ(caps.relayed_origins->charged_to(kFlooder), quota);
    EXPECT_EQ(caps.relayed_origins->size(), quota);
    EXPECT_EQ(caps.index->size(), quota + 2) << "the flood's quota, the direct peer, the node itself";
    EXPECT_EQ(caps.announcement_seen->len(), quota + 1);
    EXPECT_EQ(caps.relayed_announcements->len(), quota + 1);
    EXPECT_EQ(caps.relayed_announcements->unexpired_json(4242, wall_nanos(), monotonic_nanos()).size(), quota + 1)
        << "the replay to a new peer";
    EXPECT_TRUE(folded(*n, direct.node_id()));
    EXPECT_TRUE(folded(*n, n->node_id()));
    EXPECT_TRUE(caps.relayed_announcements->get(direct.node_id()));

    const auto& c = counters(*n);
    EXPECT_EQ(c.get(AnnounceDrop::RelayedPeerQuota), kFlood - quota);
    EXPECT_EQ(c.get(AnnounceDrop::RelayedTableFull), 0u);
    EXPECT_EQ(c.applied.load(), quota + 1);
    EXPECT_EQ(c.relays_started.load(), quota + 1) << "only what got in travels on";
    EXPECT_EQ(c.ttl_capped.load(), quota);
    EXPECT_EQ(c.relayed_evicted.load(), 0u);
}

// Several peers fill the total: relayed origins leave farthest, then oldest
// first, each with its fold entry, seen records and relayed copy, while
// directly connected peers (even through relays) and the node itself are
// never charged nor evicted.
TEST_F(BoundedIntakeTest, AtTheTotalCapRelayedOriginsLeaveFarthestThenOldestAndDirectOnesStay) {
    auto n = bounded_node(/*per_peer=*/3, /*total=*/4);
    announce_own(*n);
    const auto direct = keypair(1);
    ASSERT_EQ(take(*n, direct.node_id(), announcement(direct, 1, 0)), IntakeResult::Applied);
    // A copy of the direct peer relayed by another peer charges nobody.
    ASSERT_EQ(take(*n, 501, announcement(direct, 1, 2)), IntakeResult::Applied);
    EXPECT_FALSE(n->capabilities()->relayed_origins->holds(direct.node_id()));

    struct Step {
        const char* name;
        uint8_t key;
        uint64_t peer;
        uint8_t hop;
        std::optional<AnnounceDrop> refused;
        std::optional<uint8_t> evicted;  // the key whose origin left
    } steps[] = {
        {"peer 501's first, far", 10, 501, 6, {}, {}},
        {"peer 501's second", 11, 501, 2, {}, {}},
        {"peer 501's third", 12, 501, 2, {}, {}},
        {"peer 501 over its quota", 13, 501, 1, AnnounceDrop::RelayedPeerQuota, {}},
        {"peer 502 fills the total", 20, 502, 2, {}, {}},
        {"the farthest leaves", 21, 502, 3, {}, 10},
        {"farther than every one held", 22, 502, 7, AnnounceDrop::RelayedTableFull, {}},
        {"equal hops: the farthest-and-oldest leaves", 30, 503, 3, {}, 21},
        {"then the oldest of the nearest", 31, 503, 2, {}, 30},
        {"and the next oldest", 32, 503, 2, {}, 11},
    };
    const uint64_t wall = wall_nanos();
    uint64_t mono = monotonic_nanos();
    uint64_t evictions = 0;
    for (const auto& s : steps) {
        const auto kp = keypair(s.key);
        const uint64_t before = s.refused ? counters(*n).get(*s.refused) : 0;
        const auto got = take_at(*n, s.peer, announcement(kp, 1, s.hop), ++mono, wall);
        EXPECT_EQ(got, s.refused ? IntakeResult::Dropped : IntakeResult::Applied) << s.name;
        if (s.refused) {
            EXPECT_EQ(counters(*n).get(*s.refused), before + 1) << s.name;
            EXPECT_FALSE(traced(*n, kp.node_id(), 1, false)) << s.name;
        }
        if (s.evicted) {
            ++evictions;
            EXPECT_FALSE(traced(*n, keypair(*s.evicted).node_id(), 1, false)) << s.name;
        }
        EXPECT_LE(n->capabilities()->relayed_origins->size(), 4u) << s.name;
    }
    const auto& caps = *n->capabilities();
    EXPECT_EQ(counters(*n).relayed_evicted.load(), evictions);
    EXPECT_EQ(caps.index->stats().evicted, evictions);
    EXPECT_EQ(caps.index->size(), 4u + 2u);
    for (const uint8_t kept : {12, 20, 31, 32}) EXPECT_TRUE(folded(*n, keypair(kept).node_id())) << int(kept);
    EXPECT_TRUE(folded(*n, direct.node_id()));
    EXPECT_TRUE(folded(*n, n->node_id()));

    // A held origin that comes to hold a session with the node is released
    // by its next accepted copy, freeing the quota of the peer charged.
    const uint64_t now_direct = keypair(12).node_id();
    const auto addr = net::PeerAddr::udp(SocketAddr::v4({127, 0, 0, 1}, 9));
    n->peers()->sessions.insert(
        now_direct, SessionEntry{net::PeerSession::create(zor::testing::handshake_keys().first, addr, 1, false), addr,
                                 PeerPathKind::Direct});
    ASSERT_EQ(caps.relayed_origins->charged_to(501), 1u);
    ASSERT_EQ(take_at(*n, 502, announcement(keypair(12), 2, 2), ++mono, wall), IntakeResult::Applied);
    EXPECT_FALSE(caps.relayed_origins->holds(now_direct));
    EXPECT_EQ(caps.relayed_origins->charged_to(501), 0u);
    EXPECT_EQ(caps.relayed_origins->charged_to(502), 1u) << "nothing new charged to the relaying peer";
    EXPECT_TRUE(folded(*n, now_direct));
}

// ttl_secs 2^32-1 is honoured for the ceiling (one hour by default) only:
// counted on the local clock from receipt, every table lets the copy go then,
// swept at injected instants.
TEST_F(BoundedIntakeTest, AHugeTtlLeavesEveryTableAtTheCeiling) {
    auto n = node();
    const auto& bounds = n->core()->config.announcement_bounds;
    const uint64_t ceiling = bounds.ttl_ceiling.as_nanos_saturating();
    ASSERT_EQ(ceiling, 3600 * kSec);
    const uint64_t hold = ceiling + bounds.clock_skew.as_nanos_saturating();
    const auto o = keypair(5);
    const uint64_t t0 = monotonic_nanos(), w0 = wall_nanos();
    ASSERT_EQ(take_at(*n, 777, stamped(o, 1, UINT32_MAX, w0), t0, w0), IntakeResult::Applied);
    EXPECT_EQ(counters(*n).ttl_capped.load(), 1u);
    const auto& caps = *n->capabilities();
    ASSERT_EQ(caps.relayed_announcements->get(o.node_id())->announcement.ttl_secs, UINT32_MAX)
        << "the signed value is kept as received";

    const auto e = folded(*n, o.node_id());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->expires_at - e->inserted_at, std::chrono::seconds(3600));
    EXPECT_EQ(caps.index->sweep_expired(e->inserted_at + std::chrono::seconds(3599)), 0u);
    EXPECT_EQ(caps.index->sweep_expired(e->inserted_at + std::chrono::seconds(3600)), 1u);

    EXPECT_EQ(caps.relayed_announcements->sweep(w0, t0 + ceiling - kSec), 0u);
    EXPECT_EQ(caps.relayed_announcements->sweep(w0, t0 + ceiling), 1u);

    // The maintenance sweep a year later has nothing left of it; at the
    // hold's end already the seen records and the quota slot go.
    const auto tables = MaintenanceTables::of(*n);
    EXPECT_EQ(maintenance_sweep_pass(tables, t0 + hold - 1, w0 / kSec).relayed_origins, 0u);
    EXPECT_TRUE(caps.announcement_seen->contains({o.node_id(), 1, false}));
    EXPECT_EQ(maintenance_sweep_pass(tables, t0 + hold, w0 / kSec).relayed_origins, 1u);
    EXPECT_EQ(caps.announcement_seen->len(), 0u);
    EXPECT_EQ(caps.relayed_origins->charged_to(777), 0u);
    EXPECT_EQ(counters(*n).relayed_expired.load(), 1u);
    EXPECT_FALSE(traced(*n, o.node_id(), 1, false));
}

// A copy whose timestamp plus honoured TTL lies past, beyond the clock skew,
// is refused before anything is written.
TEST_F(BoundedIntakeTest, AnAnnouncementPastItsHonouredTtlIsRefusedAsStale) {
    auto n = node();
    const uint64_t skew_s = n->core()->config.announcement_bounds.clock_skew.as_nanos_saturating() / kSec;
    ASSERT_GT(skew_s, 0u);
    const uint64_t wall = wall_nanos();
    struct Case {
        const char* name;
        uint32_t ttl;
        int64_t age_s;  // negative: stamped ahead
        bool stale;
    } cases[] = {
        {"fresh", 300, 0, false},
        {"past its ttl, within the skew", 300, int64_t(300 + skew_s), false},
        {"past its ttl and the skew", 300, int64_t(300 + skew_s + 1), true},
        {"huge ttl, within the ceiling", UINT32_MAX, int64_t(3000), false},
        {"huge ttl, past the ceiling and the skew", UINT32_MAX, int64_t(3600 + skew_s + 1), true},
        {"stamped ahead", 300, -1000, false},
    };
    uint8_t key = 80;
    for (const auto& c : cases) {
        const auto kp = keypair(key++);
        const uint64_t stamp = wall - static_cast<uint64_t>(c.age_s * int64_t(kSec));
        const uint64_t before = counters(*n).get(AnnounceDrop::Stale);
        const auto got = take_at(*n, 777, stamped(kp, 1, c.ttl, stamp), monotonic_nanos(), wall);
        EXPECT_EQ(got, c.stale ? IntakeResult::Dropped : IntakeResult::Applied) << c.name;
        EXPECT_EQ(counters(*n).get(AnnounceDrop::Stale), before + (c.stale ? 1 : 0)) << c.name;
        EXPECT_EQ(traced(*n, kp.node_id(), 1, false), !c.stale) << c.name;
    }
}

// An announcement replayed once its seen record and fold entry have aged
// out is refused as stale, not accepted a second time, direct or relayed.
TEST_F(BoundedIntakeTest, AReplayAfterItsEntriesExpiredIsRefusedAsStale) {
    auto n = node();
    const auto& caps = *n->capabilities();
    const auto tables = MaintenanceTables::of(*n);
    for (const uint8_t hop : {0, 1}) {
        const auto o = keypair(static_cast<uint8_t>(90 + hop));
        const uint64_t sender = hop == 0 ? o.node_id() : 777;
        const uint64_t t0 = monotonic_nanos(), w0 = wall_nanos();
        const auto a = stamped(o, hop, 300, w0, 7);
        ASSERT_EQ(take_at(*n, sender, a, t0, w0), IntakeResult::Applied) << int(hop);

        // Ten minutes on: every table has let the copy go.
        const uint64_t later = 600 * kSec;
        const auto e = folded(*n, o.node_id());
        ASSERT_TRUE(e);
        (void)caps.index->sweep_expired(e->inserted_at + std::chrono::nanoseconds(later));
        (void)caps.relayed_announcements->sweep(w0 + later, t0 + later);
        (void)maintenance_sweep_pass(tables, t0 + later, (w0 + later) / kSec);
        ASSERT_FALSE(traced(*n, o.node_id(), 7, hop == 0)) << int(hop);

        const uint64_t stale_before = counters(*n).get(AnnounceDrop::Stale);
        EXPECT_EQ(take_at(*n, sender, a, t0 + later, w0 + later), IntakeResult::Dropped) << int(hop);
        EXPECT_EQ(counters(*n).get(AnnounceDrop::Stale), stale_before + 1) << int(hop);
        EXPECT_FALSE(traced(*n, o.node_id(), 7, hop == 0)) << int(hop);
    }
    EXPECT_EQ(counters(*n).applied.load(), 2u);
}

}  // namespace announce_intake_test
}  // namespace zor::mesh
