// Organisation-scoped announcements over real UDP on 127.0.0.1. A and B
// belong to organisation X, C to none, D and E to Y; X granted Y "beta" and
// D bound that grant's audience. A's records reach B, D and E only through
// C, which floods them on unopened (hop 1). B opens the owner record, D only
// the granted one, E neither.
#include <gtest/gtest.h>

#include <random>

#include "identity/entity.h"
#include "identity/org_scoped.h"
#include "mesh/authority/authority_files.h"
#include "mesh/authority/node_authority.h"
#include "mesh/authority/revocation_store.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/org/accept.h"
#include "mesh/org/announce_records.h"
#include "mesh/org/audiences.h"
#include "mesh/org/discovery_table.h"
#include "mesh/org/scoped_replay.h"
#include "mesh/org_state.h"
#include "mesh/peer_table.h"
#include "mesh/send/direct_send.h"
#include "mesh/transport.h"
#include "node_test_util.h"
#include "support/wait.h"

namespace zor::mesh {
namespace org_scoped_road_test {

using identity::EntityKeypair;
using zor::testing::wait_until;

EntityKeypair random_key() {
    std::random_device rd;
    std::array<std::uint8_t, 32> seed{};
    for (auto& x : seed) x = static_cast<std::uint8_t>(rd());
    return EntityKeypair::from_seed(seed);
}

std::uint64_t now_secs() { return static_cast<std::uint64_t>(std::time(nullptr)); }

class OrgScopedRoad : public testing::NodeTest {
protected:
    EntityKeypair org_x = random_key(), org_y = random_key();
    std::shared_ptr<MeshNode> a, b, c, d, e;
    std::shared_ptr<GrantAudience> grant;

    void TearDown() override {
        for (auto* n : {&a, &b, &c, &d, &e}) {
            if (*n) run((*n)->shutdown());
        }
    }

    std::shared_ptr<MeshNode> make() {
        auto r = run(MeshNode::create(random_key(), loopback_config()));
        if (!r) ADD_FAILURE() << r.error().display();
        return r ? *r : nullptr;
    }

    void join(const std::shared_ptr<MeshNode>& initiator, const std::shared_ptr<MeshNode>& acceptor) {
        auto accepted = rt->spawn(acceptor->accept(initiator->node_id()));
        auto connected = run(initiator->connect(acceptor->local_addr(), acceptor->core()->static_keys.public_key,
                                                acceptor->node_id()));
        ASSERT_TRUE(connected) << connected.error().display();
        auto joined = run(accepted.join());
        ASSERT_TRUE(joined && *joined);
    }

    // Installs an authority of `org` on `node`, with owner audience `secret`.
    static void adopt(MeshNode& node, const EntityKeypair& org, std::uint8_t secret) {
        NodeAuthority a;
        a.owner_org = org.entity_id().bytes;
        auto& c = a.owner_cert;
        c.org_id = org.entity_id().bytes;
        c.member = node.core()->identity.entity_id().bytes;
        c.not_before = now_secs() - 100;
        c.not_after = now_secs() + 86400;
        c.generation = 1;
        c.signature = org.sign(c.signing_bytes());
        std::array<std::uint8_t, 96> rec{};
        std::fill(rec.begin() + 32, rec.begin() + 64, 0x33);
        std::fill(rec.begin() + 64, rec.end(), secret);
        a.owner_audience.assign(rec);
        a.revocation = RevocationStore::detached({});
        node.org()->revocation.store(a.revocation);
        node.org()->authority.store(std::make_shared<const NodeAuthority>(std::move(a)));
        node.org()->emit_owner_cert.store(true);
    }

    // The grant X issued to Y for "zrpc:beta", with its audience.
    void make_grant() {
        grant = std::make_shared<GrantAudience>();
        grant->grant_id.fill(0x61);
        grant->binding_id.fill(0x62);
        std::array<std::uint8_t, 32> secret{};
        secret.fill(0x63);
        grant->secret.assign(secret);
        auto& g = grant->grant;
        g.grant_id = grant->grant_id;
        g.issuer_org_key = org_x.entity_id().bytes;
        g.grantee = org_y.entity_id().bytes;
        g.third_key = identity::org_capability_digest("zrpc:beta");
        g.rights = 3;
        g.target_kind = identity::GrantTargetKind::AnyNodeOwnedBy;
        g.target_id = org_x.entity_id().bytes;
        std::array<std::uint8_t, 64> binding{};
        std::copy(grant->binding_id.begin(), grant->binding_id.end(), binding.begin());
        const auto commitment = audience_commitment(secret);
        std::copy(commitment.begin(), commitment.end(), binding.begin() + 32);
        g.discovery_binding = binding;
        g.not_before = now_secs() - 100;
        g.not_after = now_secs() + 86400;
        g.signature = org_x.sign(g.signing_bytes());
    }

    void send(const MeshNode& from, const MeshNode& to, const std::vector<std::uint8_t>& record) {
        std::vector<std::uint8_t> event(record.size() + 2);
        event[0] = 1;
        event[1] = 0;
        std::copy(record.begin(), record.end(), event.begin() + 2);
        SendContext ctx{from.peers(), from.transport()->sender(), from.node_id(),
                        static_cast<std::uint32_t>(from.node_id())};
        auto r = run(send_subprotocol_to_session(ctx, to.node_id(), 0x0C04,
                                                 Bytes::copy_from(std::span<const std::uint8_t>(event))));
        ASSERT_TRUE(r) << r.error().display();
    }
};

TEST_F(OrgScopedRoad, RecordsReachTheirAudiencesOnlyThroughTheRelay) {
    a = make();
    b = make();
    c = make();
    d = make();
    e = make();
    ASSERT_TRUE(a && b && c && d && e);
    for (auto* n : {&a, &b, &d, &e}) join(*n, c);
    for (auto* n : {&a, &b, &c, &d, &e}) ASSERT_TRUE((*n)->start());

    adopt(*a, org_x, 0x5a);
    adopt(*b, org_x, 0x5a);
    adopt(*d, org_y, 0x7a);
    adopt(*e, org_y, 0x7a);
    make_grant();
    auto provider_map = std::make_shared<GrantAudienceMap>();
    (*provider_map)[grant->grant_id] = grant;
    a->org()->provider_grant_audiences.store(provider_map);
    d->org()->audiences->take_audience_lease(grant->grant_id, [&] { return std::make_shared<GrantAudience>(*grant); });

    const std::vector<std::string> same_org = {"alpha"};
    const std::vector<std::string> granted = {"beta"};
    const auto part = announcement_org_part(*a->org(), a->core()->identity, same_org, granted, 7, now_secs(), 600);
    ASSERT_TRUE(part.owner_cert);
    ASSERT_EQ(part.scoped_records.size(), 2u);
    for (const auto& r : part.scoped_records) send(*a, *c, r);

    auto& bs = *b->org()->scoped_stats;
    auto& ds = *d->org()->scoped_stats;
    auto& es = *e->org()->scoped_stats;
    ASSERT_TRUE(wait_until([&] { return bs.inserted.load() == 1 && ds.inserted.load() == 1; }));
    // D rejects X's owner record (another organisation's); E rejects it too
    // and ignores the granted one, counting nothing for it.
    ASSERT_TRUE(wait_until([&] { return ds.rejected.load() == 1 && es.rejected.load() == 1; }));
    EXPECT_EQ(bs.rejected.load(), 0u);  // B ignores the grant record: not bound
    EXPECT_EQ(es.inserted.load(), 0u);
    // C relays unopened: it holds no authority and counts nothing.
    auto& cs = *c->org()->scoped_stats;
    EXPECT_EQ(cs.inserted.load() + cs.rejected.load(), 0u);
    EXPECT_EQ(c->org()->scoped_replay->size(), 2u);
    // B's copy of the granted record may still be on its way from C.
    EXPECT_TRUE(wait_until([&] { return b->org()->scoped_replay->size() == 2u; }));

    const auto a_entity = a->core()->identity.entity_id().bytes;
    const auto b_keys = b->org()->discovery->by_provider(a_entity);
    ASSERT_EQ(b_keys.size(), 1u);
    EXPECT_EQ(b_keys[0].audience.kind, AudienceKind::Owner);
    EXPECT_EQ(b->org()->discovery->by_capability(identity::org_capability_digest("zrpc:alpha")).size(), 1u);
    const auto d_keys = d->org()->discovery->by_capability(identity::org_capability_digest("zrpc:beta"));
    ASSERT_EQ(d_keys.size(), 1u);
    EXPECT_EQ(d_keys[0].audience.kind, AudienceKind::Grant);
    EXPECT_TRUE(d->org()->discovery->by_capability(identity::org_capability_digest("zrpc:alpha")).empty());
    // The same record again is not newer.
    const auto owner_rec = *identity::OrgScopedAnnouncement::decode(part.scoped_records[0]);
    EXPECT_FALSE(accept_org_scoped_announcement(*b->org(), owner_rec, now_secs()));
    EXPECT_EQ(bs.not_newer.load(), 1u);

    // A correctly signed record sealed under a wrong secret is rejected; a
    // flipped byte is dropped by the first arm it meets (C's).
    std::array<std::uint8_t, 32> wrong{};
    wrong.fill(0x01);
    const auto sealed_wrong = identity::OrgScopedAnnouncement::build(
        a->core()->identity, org_x.entity_id().bytes, *part.owner_cert, grant->binding_id, grant->grant_id, 8,
        now_secs() + 60, wrong, std::vector<std::uint8_t>{1, 0, 0});
    ASSERT_TRUE(sealed_wrong);
    send(*a, *c, sealed_wrong->to_bytes());
    ASSERT_TRUE(wait_until([&] { return ds.rejected.load() == 2; }));
    auto flipped = part.scoped_records[1];
    flipped[200] ^= 1;
    send(*a, *c, flipped);
    const auto sig = static_cast<std::size_t>(ScopedEventDrop::Signature);
    ASSERT_TRUE(wait_until([&] { return c->org()->scoped_drops[sig].load() == 1; }));

    // The entry is tombstoned at its expiry (the sweep step, at that
    // instant), and the new generation published.
    const auto expires = d->org()->discovery->entry(d_keys[0])->expires_at;
    sweep_org_discovery(*d->org()->discovery, *d->org()->discovery_notifier, expires - 1);
    EXPECT_TRUE(d->org()->discovery->entry(d_keys[0])->payload);
    sweep_org_discovery(*d->org()->discovery, *d->org()->discovery_notifier, expires);
    // Stored once, its hard expiry is its expiry: tombstoned and removed in
    // the same pass.
    const auto after = d->org()->discovery->entry(d_keys[0]);
    EXPECT_TRUE(!after || !after->payload);
    EXPECT_EQ(d->org()->discovery_notifier->published.load(), d->org()->discovery->generation());
    EXPECT_TRUE(d->org()->discovery->by_capability(identity::org_capability_digest("zrpc:beta")).empty());

    // Releasing D's last lease unbinds the audience, bumping the revision
    // once; a fingerprint taken before no longer revalidates.
    auto& aud = *d->org()->audiences;
    OrgAudienceView view(d->org()->discovery, d->org()->audiences, [] { return std::shared_ptr<RevocationStore>(); });
    const std::vector<AudienceKey> keys = {AudienceKey{AudienceKind::Grant, grant->grant_id, grant->binding_id}};
    const auto fp = view.fingerprint(keys, now_secs());
    const auto rev = aud.revision();
    const std::vector<OrgId32> lease = {grant->grant_id};
    aud.release_audience_leases(lease);
    EXPECT_EQ(aud.revision(), rev + 1);
    EXPECT_FALSE(aud.bound()->audiences.contains(grant->grant_id));
    EXPECT_FALSE(view.lock_and_revalidate(keys, fp, now_secs()));

    // A's stored records stay sendable until what they were built from is
    // replaced: here its provider grant audiences.
    EXPECT_TRUE(org_part_is_current(*a->org(), part.authority, part.grant_audiences));
    a->org()->provider_grant_audiences.store(std::make_shared<GrantAudienceMap>());
    EXPECT_FALSE(org_part_is_current(*a->org(), part.authority, part.grant_audiences));
}

}  // namespace org_scoped_road_test
}  // namespace zor::mesh
