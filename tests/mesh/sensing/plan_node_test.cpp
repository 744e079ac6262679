// Sensing plans and organisation audiences on a real node: the node's own
// audience record over its installed authority, the audience binder of its
// plan context, the plan scheduler task in the node's task scope and its
// stop at shutdown; and the check of a peer's organisation-audience
// attestation.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/hex.h"
#include "identity/entity.h"
#include "mesh/authority/node_authority.h"
#include "mesh/lifecycle.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/org_state.h"
#include "mesh/peer_identity.h"
#include "capability/capability_set.h"
#include "mesh/sensing/org_audience.h"
#include "mesh/sensing/org_lease.h"
#include "mesh/sensing/plan_ops.h"
#include "mesh/sensing/wiring.h"
#include "mesh/sensing_state.h"
#include "../node_test_util.h"
#include "../road_nodes.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace zor::mesh {
namespace sensing_plan_node_test {

namespace fs = std::filesystem;
using zor::testing::wait_until;

uint64_t now_secs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

identity::EntityKeypair seeded(uint8_t b) {
  std::array<uint8_t, 32> seed;
  seed.fill(b);
  return identity::EntityKeypair::from_seed(seed);
}

// The one instant every certificate here is made from, so that two made
// for the same pair are the same bytes however far apart they are built.
const uint64_t kCertNow = now_secs();

identity::OrgCertificate cert_of(const identity::EntityKeypair& org, const identity::EntityKeypair& member,
                                 uint32_t generation = 4) {
  identity::OrgCertificate c;
  c.org_id = org.entity_id().bytes;
  c.member = member.entity_id().bytes;
  c.not_before = kCertNow - 100;
  c.not_after = kCertNow + 86'400;
  c.generation = generation;
  c.signature = org.sign(c.signing_bytes());
  return c;
}

// An adopted authority directory for `node`, signed by `org`.
struct AuthorityDir {
  zor::testing::TempDir tmp{"zor-plan-authority"};
  fs::path dir = tmp.path() / "authority";

  AuthorityDir(const identity::EntityKeypair& org, const identity::EntityKeypair& node) {
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    write(kOwnerMembershipName, "{\"version\":1,\"owner_org\":\"" + hex_encode(org.entity_id().bytes) +
                                    "\",\"owner_cert\":\"" + hex_encode(cert_of(org, node).to_bytes()) + "\"}");
    std::string key(97, '\x33');
    key[0] = 2;
    write(kOwnerAudienceKeyName, key);
    write(kRevocationStateName, "{\"version\":1,\"floors\":[]}");
  }
  void write(const char* name, const std::string& text) const {
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(dir / name, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  }
};

class PlanNodeTest : public testing::NodeTest {
 protected:
  identity::EntityKeypair org = seeded(0x0A);
  identity::EntityKeypair self = seeded(0x0B);
  AuthorityDir authority{org, self};

  std::shared_ptr<MeshNode> make() {
    auto cfg = loopback_config();
    cfg.sensing_enabled = true;
    cfg.node_authority_dir = authority.dir;
    auto r = run(MeshNode::create(self, std::move(cfg)));
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : nullptr;
  }
  static sensing::SensingInterest scoped(uint64_t node) {
    sensing::SensingInterest i;
    i.name = "zrpc:svc";
    i.scope.kind = capability::SensingScope::Kind::Node;
    i.scope.node = node;
    return i;
  }
};

TEST_F(PlanNodeTest, TheNodeAttestsItsOwnOrganisationAudience) {
  auto node = make();
  ASSERT_TRUE(node);
  const auto commitment = sensing::org_audience_digest(org.entity_id().bytes);
  auto r = sensing_org_audience_record(*node, commitment, scoped(77), 77);
  ASSERT_EQ(r.outcome, SensingOrgAudienceRecord::Outcome::Attested);
  EXPECT_EQ(r.commitment, commitment);
  EXPECT_EQ(r.owner_cert, cert_of(org, self));
  EXPECT_TRUE(r.binding == *node->authority_binding());
  EXPECT_EQ(sensing_org_audience_record(*node, {}, scoped(77), 77).outcome,
            SensingOrgAudienceRecord::Outcome::NotApplicable);
  EXPECT_EQ(sensing_org_audience_record(*node, commitment, scoped(78), 77).outcome,
            SensingOrgAudienceRecord::Outcome::Refused);

  // The plan context's binder: the owner certificate is the proof.
  auto ctx = make_plan_context(*node);
  ASSERT_TRUE(ctx);
  auto b = ctx->bind(commitment, scoped(77), 77, true);
  ASSERT_EQ(b.kind, sensing::BindOutcome::Kind::Bound);
  EXPECT_EQ(b.binding->root, commitment);
  EXPECT_EQ(b.binding->proof, cert_of(org, self).to_bytes());
  EXPECT_TRUE(ctx->org_state(b.binding->snapshot));
  EXPECT_EQ(ctx->bind(commitment, scoped(78), 77, true).kind, sensing::BindOutcome::Kind::Failed);
  EXPECT_EQ(ctx->bind(commitment, scoped(78), 77, false).kind, sensing::BindOutcome::Kind::Bound);
  EXPECT_EQ(ctx->bind({}, scoped(77), 77, true).why, sensing::BindOutcome::Why::OtherOrganisation);
  run(node->shutdown());
}

TEST_F(PlanNodeTest, TheSchedulerTaskRefreshesPlansUntilShutdown) {
  auto node = make();
  ASSERT_TRUE(node);
  ASSERT_TRUE(node->start());
  auto ctx = make_plan_context(*node);
  ASSERT_TRUE(ctx);
  sensing::SensingPlans& plans = *node->sensing()->plans;
  auto interest = std::make_shared<sensing::SensingInterest>(scoped(77));
  interest->subject = node->sensing()->audience_id;
  const auto key = sensing::SensingPlanKey::sensed_from(77, node->sensing()->audience_id, {});
  auto held = plans.registry.add_holder(key, interest, 1, Duration::from_secs(1), false);
  ASSERT_TRUE(sensing::schedule_plan_refresh(*ctx, key, held.generation, Duration::from_millis(20),
                                             sensing::PlanTimerMode::Ensure, std::nullopt, monotonic_nanos()));
  // Refreshed at once, then every 20 ms.
  ASSERT_TRUE(wait_until([&] { return plans.stats.refresh_planned.load() >= 3; }));
  const auto names = node->lifecycle()->task_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "sensing_plan_scheduler"), 1);
  run(node->shutdown());
  EXPECT_TRUE(plans.scheduler.stopped);
  EXPECT_TRUE(plans.scheduler.timers.empty());
  EXPECT_FALSE(sensing::schedule_plan_refresh(*ctx, key, held.generation, Duration::from_millis(20),
                                              sensing::PlanTimerMode::Next, std::nullopt, monotonic_nanos()));
}

// ---- a peer's organisation-audience attestation ----

TEST(OrgAudienceAttestationTest, ChecksInOrderWithTheirCodes) {
  const auto org = seeded(0x0A);
  const auto peer = seeded(0x0C);
  const uint64_t sender = 500;
  const uint64_t now = now_secs();
  const auto good_cert = cert_of(org, peer, 4);
  OrgAudienceAttestation good{0, sender, sensing::org_audience_digest(org.entity_id().bytes), good_cert};
  FloorView floors;
  floors[floor_key(org.entity_id().bytes, peer.entity_id().bytes)] = 4;

  struct Case {
    const char* what;
    std::function<void(OrgAudienceAttestation&, uint64_t& skew, std::optional<std::array<uint8_t, 32>>& owner,
                       FloorView& f)>
        change;
    std::optional<OrgAudienceRejection> want;
  };
  const std::vector<Case> cases = {
      {"accepted", [](auto&, auto&, auto&, auto&) {}, std::nullopt},
      {"subject is not the sender", [&](auto& a, auto&, auto&, auto&) { a.cert = cert_of(org, seeded(0x0D)); },
       OrgAudienceRejection{14, 0}},
      {"names another node", [](auto& a, auto&, auto&, auto&) { a.node = 501; }, OrgAudienceRejection{13, 0}},
      {"another node with the flag", [](auto& a, auto&, auto&, auto&) {
         a.node = 501;
         a.flag = 1;
       }, std::nullopt},
      {"no owner org", [](auto&, auto&, auto& o, auto&) { o.reset(); }, OrgAudienceRejection{15, 0}},
      {"other issuer", [&](auto&, auto&, auto& o, auto&) { o = seeded(0x0E).entity_id().bytes; },
       OrgAudienceRejection{16, 0}},
      {"skew 301 s", [](auto&, auto& s, auto&, auto&) { s = 301; }, OrgAudienceRejection{17, 6}},
      {"skew 300 s", [](auto&, auto& s, auto&, auto&) { s = 300; }, std::nullopt},
      {"bad signature", [](auto& a, auto&, auto&, auto&) { a.cert.signature[0] ^= 1; }, OrgAudienceRejection{17, 2}},
      {"not yet valid", [&](auto& a, auto&, auto&, auto&) {
         a.cert.not_before = now + 1000;
         a.cert.not_after = now + 2000;
         a.cert.signature = org.sign(a.cert.signing_bytes());
       }, OrgAudienceRejection{17, 7}},
      {"expired", [&](auto& a, auto&, auto&, auto&) {
         a.cert.not_before = now - 2000;
         a.cert.not_after = now - 1000;
         a.cert.signature = org.sign(a.cert.signing_bytes());
       }, OrgAudienceRejection{17, 8}},
      {"generation below the floor", [&](auto&, auto&, auto&, auto& f) {
         f[floor_key(org.entity_id().bytes, peer.entity_id().bytes)] = 5;
       }, OrgAudienceRejection{18, 0}},
      {"other commitment", [](auto& a, auto&, auto&, auto&) { a.commitment[0] ^= 1; }, OrgAudienceRejection{19, 0}},
  };
  OrgAudienceCounters counters;
  std::array<uint64_t, 7> expected{};
  for (const auto& c : cases) {
    OrgAudienceAttestation a = good;
    uint64_t skew = 0;
    std::optional<std::array<uint8_t, 32>> owner = org.entity_id().bytes;
    FloorView f = floors;
    c.change(a, skew, owner, f);
    auto r = check_org_audience_attestation(a, sender, peer.entity_id().bytes, owner, skew, f, now, counters);
    if (!c.want) {
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(r->subject, peer.entity_id().bytes);
      EXPECT_EQ(r->issuer, org.entity_id().bytes);
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), *c.want) << c.what;
    ++expected[c.want->code - 13];
  }
  for (uint8_t code = 13; code <= 19; ++code) EXPECT_EQ(counters.count(code), expected[code - 13]) << int(code);
}

// ---- the organisation road over UDP ----

// B and C sample their service's liveness: a reading of 1.
struct Alive : sensing::SensingProvider {
  std::optional<sensing::ProviderSample> sample(const sensing::SensingInterest&) override {
    return sensing::ProviderSample::of(1);
  }
};

// A (the client) and B, C (members serving "svc"), each with its own owner
// certificate from one organisation; sessions A-B and A-C.
class OrgPlanRoadTest : public testing::RoadTest {
 protected:
  identity::EntityKeypair org = seeded(0x0A);
  identity::EntityKeypair ka = seeded(0x1A), kb = seeded(0x1B), kc = seeded(0x1C);
  AuthorityDir da{org, ka}, db{org, kb}, dc{org, kc};
  // D: a member of another organisation.
  identity::EntityKeypair other_org = seeded(0x0E), kd = seeded(0x1D);
  AuthorityDir dd{other_org, kd};
  std::shared_ptr<MeshNode> a, b, c, d;
  std::vector<uint64_t> providers;

  std::shared_ptr<MeshNode> make(const identity::EntityKeypair& k, const AuthorityDir& dir, bool origin) {
    auto cfg = loopback_config();
    std::array<uint8_t, 32> secret;
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(k.node_id() >> (i % 8)) ^ 0x5C;
    cfg.static_secret_key = crypto::Key32::from(secret);
    cfg.sensing_enabled = true;
    cfg.sensing_lease = Duration::from_secs(1);
    cfg.node_authority_dir = dir.dir;
    if (origin) {
      cfg.sensing_epoch = 1;
      cfg.sensing_window = Duration::from_millis(50);
    }
    auto r = run(MeshNode::create(k, std::move(cfg)));
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : nullptr;
  }
  sensing::OrgLeaseEnv env() {
    sensing::OrgLeaseEnv e;
    e.org_state = [this]() -> std::optional<sensing::OrgStateView> {
      auto s = org_proof_snapshot(*a);
      if (!s) return std::nullopt;
      return sensing::OrgStateView{*s, org.entity_id().bytes};
    };
    e.providers = [this](const sensing::Id32&, uint64_t) {
      std::vector<sensing::Id32> out;
      for (uint64_t n : providers) out.push_back(n == b->node_id() ? kb.entity_id().bytes : kc.entity_id().bytes);
      return out;
    };
    e.nodes_of = [this](const sensing::Id32& ent) {
      if (ent == kb.entity_id().bytes) return std::vector<uint64_t>{b->node_id()};
      if (ent == kc.entity_id().bytes) return std::vector<uint64_t>{c->node_id()};
      return std::vector<uint64_t>{};
    };
    e.unix_secs = [] { return now_secs(); };
    e.now = [] { return monotonic_nanos(); };
    return e;
  }
  static uint64_t cancels(const std::shared_ptr<MeshNode>& n) {
    return sensing::SensingStats::get(n->sensing()->stats.cancels_received);
  }
  static size_t peer_subscribers(const std::shared_ptr<MeshNode>& n) {
    std::lock_guard lk(n->sensing()->table_mu);
    size_t k = 0;
    for (const auto& [key, e] : n->sensing()->table.streams()) k += e.subscriptions.size();
    return k;
  }
  void TearDown() override {
    for (auto& n : {a, b, c, d})
      if (n) run(n->shutdown());
  }
};

TEST_F(OrgPlanRoadTest, ALeaseBindsTheProvidersOfAService) {
  a = make(ka, da, false);
  b = make(kb, db, true);
  c = make(kc, dc, true);
  ASSERT_TRUE(a && b && c);
  link(a, b);
  link(a, c);
  for (auto& n : {b, c}) n->sensing()->providers.put("zrpc:svc", std::make_shared<Alive>());
  for (auto& n : {a, b, c}) ASSERT_TRUE(n->start());
  // Signed announcements bind each peer's entity at the other end.
  for (auto& n : {a, b, c}) {
    capability::CapabilitySet caps;
    caps.tags.insert(*capability::Tag::parse("member"));
    ASSERT_TRUE(run(n->announce_capabilities(std::move(caps))));
  }
  ASSERT_TRUE(wait_until([&] {
    return b->peer_identity()->entities.get(a->node_id()) && c->peer_identity()->entities.get(a->node_id()) &&
           a->peer_identity()->entities.get(b->node_id()) && a->peer_identity()->entities.get(c->node_id());
  }));
  auto ctx = make_plan_context(*a);
  ASSERT_TRUE(ctx);
  providers = {b->node_id(), c->node_id()};
  {
    sensing::OrgAudienceLease lease(ctx, env());
    auto bound = lease.bind_capability("zrpc:svc");
    ASSERT_TRUE(bound);
    ASSERT_EQ((*bound)->items.size(), 2u);
    // Each member took one organisation-bound interest whose proof verified.
    for (auto& n : {b, c}) {
      ASSERT_TRUE(wait_until([&] {
        std::lock_guard lk(n->sensing()->scheduler_mu);
        return n->sensing()->scheduler->active() == 1;
      }));
      EXPECT_EQ(sensing::SensingStats::get(n->sensing()->stats.attestation_context_refused), 0u);
    }
    // Lease 1 s: every plan is refreshed every 500 ms.
    sensing::SensingPlans& plans = *a->sensing()->plans;
    ASSERT_TRUE(wait_until([&] { return plans.stats.refresh_planned.load() >= 4; }));
    EXPECT_EQ(plans.stats.refresh_binding_failed.load(), 0u);
    // The providers' signed attestations reach A: its streams are observed.
    for (const auto& item : (*bound)->items) {
      const sensing::SensingStreamKey k{"zrpc:svc", item.interest_id, item.target};
      ASSERT_TRUE(wait_until([&] {
        std::lock_guard lk(a->sensing()->cache_mu);
        const auto* e = a->sensing()->cache.tracker().find(k);
        return e && e->observed();
      }));
    }
    // C's grant lapsed: binding again gives C's item back, one Cancel.
    providers = {b->node_id()};
    auto again = lease.bind_capability("zrpc:svc");
    ASSERT_TRUE(again);
    ASSERT_EQ((*again)->items.size(), 1u);
    EXPECT_EQ((*again)->items[0].target, b->node_id());
    ASSERT_TRUE(wait_until([&] { return cancels(c) >= 1; }));
    EXPECT_EQ(cancels(b), 0u);
    // Releasing the lease sends one Cancel to B.
    lease.release();
    ASSERT_TRUE(wait_until([&] { return cancels(b) >= 1; }));
    ASSERT_TRUE(wait_until([&] { return peer_subscribers(b) == 0 && peer_subscribers(c) == 0; }));
  }
  EXPECT_EQ(cancels(b), 1u);
  EXPECT_EQ(cancels(c), 1u);
}

// The provider's attestations reach the client through the organisation
// audience: the client is a member of the stream's audience at the provider,
// never a Peer subscriber there, and its first attestation is the one its
// lease expected from that provider. An organisation-bound interest whose
// proof is another organisation's, or another node's, is refused with its
// code and admits nobody.
TEST_F(OrgPlanRoadTest, MembersReceiveThroughTheOrganisationAudienceAndForeignProofsAreRefused) {
  a = make(ka, da, false);
  b = make(kb, db, true);
  d = make(kd, dd, false);
  ASSERT_TRUE(a && b && d);
  link(a, b);
  link(d, b);
  b->sensing()->providers.put("zrpc:svc", std::make_shared<Alive>());
  for (auto& n : {a, b, d}) ASSERT_TRUE(n->start());
  for (auto& n : {a, b, d}) {
    capability::CapabilitySet caps;
    caps.tags.insert(*capability::Tag::parse("member"));
    ASSERT_TRUE(run(n->announce_capabilities(std::move(caps))));
  }
  ASSERT_TRUE(wait_until([&] {
    return b->peer_identity()->entities.get(a->node_id()) && b->peer_identity()->entities.get(d->node_id()) &&
           a->peer_identity()->entities.get(b->node_id());
  }));
  auto ctx = make_plan_context(*a);
  ASSERT_TRUE(ctx);
  providers = {b->node_id()};
  sensing::OrgAudienceLease lease(ctx, env());
  auto bound = lease.bind_capability("zrpc:svc");
  ASSERT_TRUE(bound);
  ASSERT_EQ((*bound)->items.size(), 1u);
  const sensing::OrgSensingBindingItem& item = (*bound)->items[0];
  const sensing::SensingStreamKey key{"zrpc:svc", item.interest_id, b->node_id()};
  const sensing::Id32 commitment = sensing::org_audience_digest(org.entity_id().bytes);
  // The lease holds the organisation's audience on A's tables under its own
  // owner id, expiring one node lease from now at the latest.
  {
    const auto active = a->sensing()->org_audiences->active_entry({commitment, a->node_id()});
    ASSERT_TRUE(active);
    EXPECT_EQ(active->owner, lease.owner());
    EXPECT_LE(active->expires.secs, now_secs() + 1);
  }

  SensingState& sb = *b->sensing();
  const auto sent_to_members = [&] { return sensing::SensingStats::get(sb.stats.org_deliveries_sent); };
  ASSERT_TRUE(wait_until([&] { return sent_to_members() >= 2; }));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(a->sensing()->cache_mu);
    const auto* e = a->sensing()->cache.tracker().find(key);
    return e && e->observed();
  }));
  {
    std::lock_guard lk(sb.org_delivery_mu);
    ASSERT_TRUE(sb.org_delivery);
    const sensing::OrgAudienceMember* m = sb.org_delivery->find(key, a->node_id());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->audience, commitment);
    EXPECT_EQ(m->status, sensing::kOrgMemberLive);
  }
  {
    std::lock_guard lk(sb.table_mu);
    EXPECT_EQ(sb.table.find_subscription(key, sensing::SensingSubscriber::peer(a->node_id())), nullptr);
    const auto* sub = sb.table.find_subscription(key, sensing::SensingSubscriber::audience());
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->audience, commitment);
  }
  // A took its first attestation of the stream as the one its lease awaited
  // from B; no other signer contradicted it.
  SensingState& sa = *a->sensing();
  EXPECT_EQ(sensing::SensingStats::get(sa.stats.expectations_met), 1u);
  EXPECT_EQ(sensing::SensingStats::get(sa.stats.origin_rejected), 0u);

  // D asks B for the same stream for an organisation audience: first with
  // its own certificate (another organisation: 16), then with A's (not its
  // own: 14).
  auto sender = make_sensing_node(*d);
  ASSERT_TRUE(sender);
  const auto ask = [&](const identity::OrgCertificate& cert) {
    auto bytes = sensing::encode_sensing_control(sensing::build_attested_forward_message(
        *item.interest, b->node_id(), Duration::from_secs(1), Duration::from_secs(1), cert.to_bytes()));
    ASSERT_TRUE(bytes);
    sender->send(b->node_id(), sensing::kSensingControlStream,
                 static_cast<uint16_t>(sensing::kSensingControlSubprotocol), Bytes::from_vector(std::move(*bytes)));
  };
  ask(d->org()->authority.load()->owner_cert);
  ASSERT_TRUE(wait_until([&] { return sb.stats.org_audience.count(16) == 1; }));
  ask(a->org()->authority.load()->owner_cert);
  ASSERT_TRUE(wait_until([&] { return sb.stats.org_audience.count(14) == 1; }));
  EXPECT_EQ(sensing::SensingStats::get(sb.stats.attestation_context_refused), 2u);
  {
    std::lock_guard lk(sb.org_delivery_mu);
    EXPECT_EQ(sb.org_delivery->find(key, d->node_id()), nullptr);
  }
  {
    std::lock_guard lk(sb.table_mu);
    EXPECT_EQ(sb.table.find_subscription(key, sensing::SensingSubscriber::peer(d->node_id())), nullptr);
  }

  // Releasing the lease cancels A's membership: B's audience of the stream
  // goes with its last member, and A's tables no longer hold the audience.
  lease.release();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(sb.table_mu);
    return sb.table.find(key) == nullptr;
  }));
  {
    std::lock_guard lk(sb.org_delivery_mu);
    EXPECT_EQ(sb.org_delivery->find(key, a->node_id()), nullptr);
  }
  EXPECT_FALSE(a->sensing()->org_audiences->active_entry({commitment, a->node_id()}));
}

}  // namespace sensing_plan_node_test
}  // namespace zor::mesh
