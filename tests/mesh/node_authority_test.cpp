// The node authority directory: a fixture writes the three files (a test
// organisation signs the owner certificate) and the loader and a node built
// over it are checked, with every refusal's text.
#include "mesh/authority/node_authority.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "base/hex.h"
#include "identity/entity.h"
#include "mesh/node.h"
#include "mesh/org_state.h"
#include "mesh/authority/authority_binding.h"
#include "mesh/sensing/org_audience.h"
#include "mesh/sensing/wire.h"
#include "mesh/authority/authority_files.h"
#include "mesh/org/grant_audience.h"
#include "mesh/org/grant_audience_node.h"
#include "identity/org.h"
#include "mesh/rpc_state.h"
#include "mesh/capability_state.h"
#include "support/wait.h"

#include <blake3.h>
#include <tuple>
#include "node_test_util.h"
#include "support/temp_dir.h"

namespace zor::mesh {
namespace node_authority_test {

namespace fs = std::filesystem;

std::uint64_t now_secs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

identity::EntityKeypair seeded(std::uint8_t b) {
    std::array<std::uint8_t, 32> seed;
    seed.fill(b);
    return identity::EntityKeypair::from_seed(seed);
}

// An adopted authority directory for `node`, written straight from the file
// layouts.
struct AuthorityFixture {
    zor::testing::TempDir tmp{"zor-node-authority"};
    fs::path dir = tmp.path() / "authority";
    identity::EntityKeypair org = seeded(0x0A);
    identity::EntityKeypair node = seeded(0x0B);
    std::uint32_t generation = 4;

    AuthorityFixture() {
        fs::create_directory(dir);
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
        write_membership(membership_json());
        std::vector<std::uint8_t> key(97, 0x33);
        key[0] = 2;
        write_key(key);
        write_state("{\"version\":1,\"floors\":[]}");
    }

    identity::OrgCertificate cert(const identity::EntityKeypair& signer, const identity::EntityKeypair& member) const {
        identity::OrgCertificate c;
        c.org_id = signer.entity_id().bytes;
        c.member = member.entity_id().bytes;
        c.not_before = now_secs() - 100;
        c.not_after = now_secs() + 86'400;
        c.generation = generation;
        c.signature = signer.sign(c.signing_bytes());
        return c;
    }
    std::string membership_json(const std::string& extra = "", std::uint32_t version = 1) const {
        return "{\"version\":" + std::to_string(version) + ",\"owner_org\":\"" + hex_encode(org.entity_id().bytes) +
               "\",\"owner_cert\":\"" + hex_encode(cert(org, node).to_bytes()) + "\"" + extra + "}";
    }
    static void write(const fs::path& p, const std::string& text, fs::perms mode = fs::perms::owner_read |
                                                                                   fs::perms::owner_write) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
        fs::permissions(p, mode, fs::perm_options::replace);
    }
    void write_membership(const std::string& text) const { write(dir / kOwnerMembershipName, text); }
    void write_key(const std::vector<std::uint8_t>& key) const {
        write(dir / kOwnerAudienceKeyName, std::string(key.begin(), key.end()));
    }
    void write_state(const std::string& text) const { write(dir / kRevocationStateName, text); }

    Result<NodeAuthority, NodeAuthorityError> open() const { return NodeAuthority::open_dir(dir, node.entity_id().bytes); }
};

TEST(NodeAuthority, OpensAWholeDirectory) {
    AuthorityFixture f;
    auto a = f.open();
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_EQ(a->owner_org, f.org.entity_id().bytes);
    EXPECT_EQ(a->owner_cert.generation, 4u);
    EXPECT_EQ(a->verification_skew_secs, 0u);
    EXPECT_EQ(a->owner_audience.span()[0], 0x33);
    ASSERT_TRUE(a->revocation);
    EXPECT_TRUE(a->revocation->view()->empty());

    // The array form, with and without the skew, loads like the object form.
    const std::string org_hex = hex_encode(f.org.entity_id().bytes);
    const std::string cert_hex = hex_encode(f.cert(f.org, f.node).to_bytes());
    f.write_membership("[1,\"" + org_hex + "\",\"" + cert_hex + "\",300]");
    auto arr = f.open();
    ASSERT_TRUE(arr) << arr.error().display();
    EXPECT_EQ(arr->verification_skew_secs, 300u);
    f.write_membership("[1,\"" + org_hex + "\",\"" + cert_hex + "\"]");
    EXPECT_TRUE(f.open());
}

TEST(NodeAuthority, RefusalsAndTheirTexts) {
    struct Case {
        const char* what;
        std::function<void(AuthorityFixture&)> make;
        std::string text;  // "{dir}" stands for the directory; a prefix of the display
    };
    const std::string skew_text = "owner certificate invalid: clock-skew tolerance exceeds MAX_TOKEN_CLOCK_SKEW_SECS";
    const Case cases[] = {
        {"empty directory",
         [](AuthorityFixture& f) {
             for (const char* n : {kOwnerMembershipName, kOwnerAudienceKeyName, kRevocationStateName})
                 fs::remove(f.dir / n);
         },
         "authority file missing: {dir}/owner-membership.json; run `zor node adopt` to provision"},
        {"extra key", [](AuthorityFixture& f) { f.write_membership(f.membership_json(",\"x\":1")); },
         "authority file corrupt: {dir}/owner-membership.json (unknown field `x`, expected one of `version`, "
         "`owner_org`, `owner_cert`, `verification_skew_secs`)"},
        {"repeated key", [](AuthorityFixture& f) { f.write_membership(f.membership_json(",\"version\":1")); },
         "authority file corrupt: {dir}/owner-membership.json (duplicate field `version` at line 1 column"},
        {"trailing text", [](AuthorityFixture& f) { f.write_membership(f.membership_json() + " x"); },
         "authority file corrupt: {dir}/owner-membership.json ("},
        {"31-byte org",
         [](AuthorityFixture& f) {
             std::string m = f.membership_json();
             const auto at = m.find("\"owner_org\":\"") + 13;
             m.erase(at, 2);
             f.write_membership(m);
         },
         "authority file corrupt: {dir}/owner-membership.json (org_id must be 32 bytes)"},
        {"version 2", [](AuthorityFixture& f) { f.write_membership(f.membership_json("", 2)); },
         "authority file {dir}/owner-membership.json has unsupported version 2"},
        {"96-byte key", [](AuthorityFixture& f) { f.write_key(std::vector<std::uint8_t>(96, 2)); },
         "authority file corrupt: owner-audience.key (expected exactly 97 bytes, found 96)"},
        {"key version 1",
         [](AuthorityFixture& f) {
             std::vector<std::uint8_t> k(97, 1);
             f.write_key(k);
         },
         "authority file owner-audience.key has unsupported version 1"},
        {"symlinked key",
         [](AuthorityFixture& f) {
             fs::rename(f.dir / kOwnerAudienceKeyName, f.tmp.path() / "real.key");
             fs::create_symlink(f.tmp.path() / "real.key", f.dir / kOwnerAudienceKeyName);
         },
         "authority I/O at {dir}/owner-audience.key: refusing symlink: authority files must be regular files"},
        {"FIFO key",
         [](AuthorityFixture& f) {
             fs::remove(f.dir / kOwnerAudienceKeyName);
             ASSERT_EQ(::mkfifo((f.dir / kOwnerAudienceKeyName).c_str(), 0600), 0);
         },
         "authority I/O at {dir}/owner-audience.key: refusing non-regular file: authority files must be regular files"},
        {"group-readable key",
         [](AuthorityFixture& f) {
             fs::permissions(f.dir / kOwnerAudienceKeyName, fs::perms::group_read, fs::perm_options::add);
         },
         "owner audience key {dir}/owner-audience.key has permissive mode 640 (group/other readable)"},
        {"missing state", [](AuthorityFixture& f) { fs::remove(f.dir / kRevocationStateName); },
         "revocation state file missing at {dir}/revocation-state.json; refusing to start"},
        {"skew 301", [](AuthorityFixture& f) { f.write_membership(f.membership_json(",\"verification_skew_secs\":301")); },
         skew_text},
        {"hard-linked sidecar",
         [](AuthorityFixture& f) {
             AuthorityFixture::write(f.dir / "revocation-state.json.lock", "");
             fs::create_hard_link(f.dir / "revocation-state.json.lock", f.tmp.path() / "alias");
         },
         "revocation state I/O at {dir}/revocation-state.json: state lock: refusing .lock sidecar with 2 hard links"},
        {"another org's certificate",
         [](AuthorityFixture& f) {
             const auto other = seeded(0x0C);
             f.write_membership("{\"version\":1,\"owner_org\":\"" + hex_encode(f.org.entity_id().bytes) +
                                "\",\"owner_cert\":\"" + hex_encode(f.cert(other, f.node).to_bytes()) + "\"}");
         },
         "owner-membership.json declares org "},
        {"another node",
         [](AuthorityFixture& f) {
             f.write_membership("{\"version\":1,\"owner_org\":\"" + hex_encode(f.org.entity_id().bytes) +
                                "\",\"owner_cert\":\"" + hex_encode(f.cert(f.org, seeded(0x0D)).to_bytes()) + "\"}");
         },
         "owner certificate names " + hex_encode(std::span<const std::uint8_t>(seeded(0x0D).entity_id().bytes).first(8)) +
             ", but this node is " + hex_encode(std::span<const std::uint8_t>(seeded(0x0B).entity_id().bytes).first(8))},
        {"below the floor",
         [](AuthorityFixture& f) {
             f.write_state("{\"version\":1,\"floors\":[{\"org\":\"" + hex_encode(f.org.entity_id().bytes) +
                           "\",\"member\":\"" + hex_encode(f.node.entity_id().bytes) + "\",\"floor\":5}]}");
         },
         "owner certificate generation 4 is below the persisted revocation floor 5"},
    };
    for (const Case& c : cases) {
        AuthorityFixture f;
        c.make(f);
        auto r = f.open();
        ASSERT_FALSE(r) << c.what;
        std::string want = c.text;
        if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, f.dir.string());
        EXPECT_EQ(r.error().display().rfind(want, 0), 0u) << c.what << "\n  got: " << r.error().display();
    }
    // Skew 300 is accepted.
    AuthorityFixture f;
    f.write_membership(f.membership_json(",\"verification_skew_secs\":300"));
    EXPECT_TRUE(f.open());
}

TEST(NodeAuthority, PathsAreNormalised) {
    auto n = normalize_authority_dir("/a/./b//c/../d/.");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->string(), "/a/b/c/../d");
    auto rel = normalize_authority_dir("x/./y");
    ASSERT_TRUE(rel);
    EXPECT_EQ(*rel, fs::current_path() / "x" / "y");
}

using NodeAuthorityNodeTest = testing::NodeTest;

TEST_F(NodeAuthorityNodeTest, ANodeBuiltWithTheDirectoryHoldsTheAuthority) {
    AuthorityFixture f;
    auto cfg = loopback_config();
    cfg.node_authority_dir = f.dir;
    cfg.emit_owner_cert = true;
    auto node = run(MeshNode::create(f.node, std::move(cfg)));
    ASSERT_TRUE(node) << node.error().display();
    auto held = (*node)->org()->authority.load();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->owner_org, f.org.entity_id().bytes);
    EXPECT_TRUE((*node)->org()->emit_owner_cert.load());
    run((*node)->shutdown());

    // Another node identity: the certificate does not name it.
    auto other = loopback_config();
    other.node_authority_dir = f.dir;
    auto refused = run(MeshNode::create(seeded(0x0E), std::move(other)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display().rfind("fatal error: node authority startup refusal: owner certificate names ", 0),
              0u)
        << refused.error().display();
}


// ---- installing an authority on a node

std::string state_json(const std::vector<std::tuple<AuthorityId32, AuthorityId32, std::uint32_t>>& floors) {
    std::string out = "{\"version\":1,\"floors\":[";
    for (std::size_t i = 0; i < floors.size(); ++i) {
        const auto& [o, m, v] = floors[i];
        if (i) out += ",";
        out += "{\"org\":\"" + hex_encode(o) + "\",\"member\":\"" + hex_encode(m) + "\",\"floor\":" + std::to_string(v) +
               "}";
    }
    return out + "]}";
}

std::shared_ptr<const NodeAuthority> opened(const AuthorityFixture& f) {
    auto a = f.open();
    EXPECT_TRUE(a) << a.error().display();
    return a ? std::make_shared<const NodeAuthority>(std::move(*a)) : nullptr;
}

TEST(NodeAuthorityInstall, OwnerMembershipChecksAndTexts) {
    AuthorityFixture f;
    const auto cert = f.cert(f.org, f.node);
    const AuthorityId32 x = f.org.entity_id().bytes;
    const AuthorityId32 node = f.node.entity_id().bytes;
    const std::uint64_t now = now_secs();
    EXPECT_TRUE(validate_owner_membership(NodeAuthorityConfig{1, x, cert, 0}, node, {}, now));
    auto v2 = validate_owner_membership(NodeAuthorityConfig{2, x, cert, 0}, node, {}, now);
    ASSERT_FALSE(v2);
    EXPECT_EQ(v2.error().display(), "authority file owner-membership.json has unsupported version 2");
    // Another node: both ids as 16 hex digits, nothing after them.
    const AuthorityId32 other = seeded(0x0D).entity_id().bytes;
    auto mismatch = validate_owner_membership(NodeAuthorityConfig{1, x, cert, 0}, other, {}, now);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().display(),
              "owner certificate names " + hex_encode(std::span<const std::uint8_t>(node).first(8)) +
                  ", but this node is " + hex_encode(std::span<const std::uint8_t>(other).first(8)));
    // A floor equal to the generation passes; one above it does not.
    FloorView floors{{floor_key(x, node), 4}};
    EXPECT_TRUE(validate_owner_membership(NodeAuthorityConfig{1, x, cert, 0}, node, floors, now));
    floors[floor_key(x, node)] = 5;
    auto below = validate_owner_membership(NodeAuthorityConfig{1, x, cert, 0}, node, floors, now);
    ASSERT_FALSE(below);
    EXPECT_EQ(below.error().display(), "owner certificate generation 4 is below the persisted revocation floor 5");
}

TEST(NodeAuthorityInstall, CommitmentIsBlake3DeriveKeyOfTheOrganisation) {
    const AuthorityId32 org = seeded(0x0A).entity_id().bytes;
    blake3_hasher h;
    blake3_hasher_init_derive_key(&h, "nim.aycxfyx.dfy-sllqlawx.n7");
    blake3_hasher_update(&h, org.data(), org.size());
    std::array<std::uint8_t, 32> want;
    blake3_hasher_finalize(&h, want.data(), want.size());
    EXPECT_EQ(sensing::org_audience_digest(org), want);
}

TEST_F(NodeAuthorityNodeTest, AFleetRootOnTheOrganisationsCommitmentRefusesTheAuthority) {
    AuthorityFixture f;
    auto cfg = loopback_config();
    cfg.node_authority_dir = f.dir;
    cfg.sensing_owner_root = sensing::org_audience_digest(f.org.entity_id().bytes);
    auto refused = run(MeshNode::create(f.node, cfg));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display().rfind(
                  "fatal error: node authority startup refusal: explicit sensing fleet root collides with the "
                  "canonical sensing commitment for org " +
                      hex_encode(f.org.entity_id().bytes) + "; installing this authority",
                  0),
              0u)
        << refused.error().display();

    cfg.sensing_owner_root = sensing::org_audience_digest(seeded(0x0C).entity_id().bytes);
    auto built = run(MeshNode::create(f.node, cfg));
    ASSERT_TRUE(built) << built.error().display();
    run((*built)->shutdown());
}

TEST_F(NodeAuthorityNodeTest, InstallRoads) {
    AuthorityFixture f;
    const AuthorityId32 x = f.org.entity_id().bytes;
    const AuthorityId32 self = f.node.entity_id().bytes;
    const AuthorityId32 member = seeded(0x21).entity_id().bytes;
    const AuthorityId32 member2 = seeded(0x22).entity_id().bytes;
    f.write_state(state_json({{x, member, 3}}));
    auto cfg = loopback_config();
    cfg.node_authority_dir = f.dir;
    auto built = run(MeshNode::create(f.node, cfg));
    ASSERT_TRUE(built) << built.error().display();
    MeshNode& node = **built;
    OrgState& org = *node.org();
    EXPECT_EQ(org.authority_epoch.load(), 1u) << "construction installs";
    EXPECT_EQ(org.admission_floors->floor(x, member), 3u);
    auto binding0 = node.authority_binding();
    ASSERT_TRUE(binding0);
    EXPECT_EQ(binding0->owner_org, x);

    // Two served calls admitted under the installed pair; one already ended.
    auto server = node.rpc()->server;
    server->set_admission_view(std::make_shared<const OrgAdmissionView>(OrgAdmissionView{AdmissionWords{1, 1, 0, 0, 0}, {}}));
    const CallKey open_call{self, 1}, ended_call{self, 2};
    auto r1 = server->reserve_call(open_call, 1);
    auto r2 = server->reserve_call(ended_call, 1);
    ASSERT_TRUE(r1 && r2);
    ASSERT_TRUE(server->complete_call(ended_call, r2->guard.handle(), CallOutcome::of(CallOutcome::Kind::Cancelled)));
    const std::uint64_t generation0 = server->authority_generation();

    // The very same authority again: nothing changes.
    ASSERT_TRUE(node.install_node_authority(org.authority.load()));
    EXPECT_EQ(org.authority_epoch.load(), 1u);
    EXPECT_TRUE(*binding0 == *node.authority_binding());

    // Another organisation's authority: the one-owner text, installed org first.
    AuthorityFixture y;
    y.org = seeded(0x0C);
    y.write_membership(y.membership_json());
    auto other = node.install_node_authority(opened(y));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().display().rfind("node already owned by org " + hex_encode(x) + "; refusing adoption by " +
                                                hex_encode(y.org.entity_id().bytes) + " (one node one owner).",
                                            0),
              0u)
        << other.error().display();
    EXPECT_EQ(org.authority_epoch.load(), 1u);
    EXPECT_TRUE(*binding0 == *node.authority_binding());

    // A renewed certificate of the same organisation over the same store.
    f.generation = 5;
    f.write_membership(f.membership_json());
    auto renewed = opened(f);
    ASSERT_TRUE(node.install_node_authority(renewed));
    EXPECT_EQ(org.authority_epoch.load(), 2u);
    EXPECT_EQ(org.authority.load(), renewed);
    EXPECT_FALSE(*binding0 == *node.authority_binding()) << "the epoch moved";
    EXPECT_FALSE(server->outcome(open_call)) << "the store stayed: calls stand";

    // A replacement store one lower on a key, or lacking it: the lowering text.
    AuthorityFixture h;
    h.generation = 5;
    h.write_membership(h.membership_json());
    const std::string lowering = "refusing to replace the installed revocation store with " +
                                 (fs::canonical(h.dir) / kRevocationStateName).string() +
                                 ": its live view is lower on at least one (org, member) floor";
    for (const std::string& state : {state_json({{x, member, 2}}), state_json({{x, member2, 7}})}) {
        h.write_state(state);
        auto lower = node.install_node_authority(opened(h));
        ASSERT_FALSE(lower);
        EXPECT_EQ(lower.error().display().rfind(lowering, 0), 0u) << lower.error().display();
    }
    EXPECT_EQ(org.authority_epoch.load(), 2u);
    EXPECT_EQ(server->authority_generation(), generation0);

    // At least as high on every key: installed. The call admitted under the
    // old store ends with outcome 5; the ended one keeps its outcome.
    h.write_state(state_json({{x, member, 3}, {x, member2, 7}}));
    auto replacement = opened(h);
    ASSERT_TRUE(node.install_node_authority(replacement));
    EXPECT_EQ(org.authority_epoch.load(), 3u);
    EXPECT_EQ(org.revocation.load(), replacement->revocation);
    EXPECT_EQ(server->outcome(open_call), CallOutcome::of(static_cast<CallOutcome::Kind>(5)));
    EXPECT_EQ(server->outcome(ended_call), CallOutcome::of(CallOutcome::Kind::Cancelled));
    EXPECT_EQ(server->authority_generation(), generation0 + 1);
    EXPECT_EQ(org.admission_floors->floor(x, member2), 7u);

    // Floors raised on the installed store reach the admission table; a
    // reread that went lower keeps the live floor.
    const fs::path h_state = h.dir / kRevocationStateName;
    h.write_state(state_json({{x, member, 9}}));
    ASSERT_TRUE(RevocationStore::load(h_state));
    EXPECT_EQ(org.admission_floors->floor(x, member), 9u);
    EXPECT_EQ(org.admission_floors->floor(x, member2), 7u);
    h.write_state(state_json({{x, member, 1}}));
    ASSERT_TRUE(RevocationStore::load(h_state));
    EXPECT_EQ(org.admission_floors->floor(x, member), 9u);
    EXPECT_EQ(replacement->revocation->floor(x, member), 9u);
    // The replaced store's raises no longer reach the node.
    f.write_state(state_json({{x, member, 20}}));
    ASSERT_TRUE(RevocationStore::load(f.dir / kRevocationStateName));
    EXPECT_EQ(org.admission_floors->floor(x, member), 9u);

    // The validated owner snapshot.
    const std::uint64_t now = now_secs();
    auto snap = node.validated_owner_snapshot(x, now);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->owner_cert.generation, 5u);
    EXPECT_EQ(snap->authority, replacement);
    EXPECT_EQ(node.validated_owner_snapshot(y.org.entity_id().bytes, now).error(), BindingRefusal::WrongOrg);
    EXPECT_EQ(node.validated_owner_snapshot(x, now + 10 * 86'400).error(), BindingRefusal::CertInvalid);
    auto before_raise = node.authority_binding();
    h.write_state(state_json({{x, self, 6}}));
    ASSERT_TRUE(RevocationStore::load(h_state));
    EXPECT_FALSE(*before_raise == *node.authority_binding()) << "the store's revision moved";
    EXPECT_EQ(node.validated_owner_snapshot(x, now).error(), BindingRefusal::BelowFloor);

    run(node.shutdown());
}

// A node holding an authority gives its zrpc server the admission view made
// from it: organisation-admitted calls are reserved and activated; a floor
// raised between the two is checked at activation; what was reserved under
// a replaced owner certificate is refused.
TEST_F(NodeAuthorityNodeTest, TheInstalledAuthorityGivesTheServerItsAdmissionView) {
    AuthorityFixture f;
    const AuthorityId32 x = f.org.entity_id().bytes;
    const AuthorityId32 member = seeded(0x21).entity_id().bytes;
    f.write_state(state_json({{x, member, 3}}));
    auto cfg = loopback_config();
    cfg.node_authority_dir = f.dir;
    auto built = run(MeshNode::create(f.node, cfg));
    ASSERT_TRUE(built) << built.error().display();
    MeshNode& node = **built;
    auto server = node.rpc()->server;
    const PresentedCredential at_floor{x, member, 3};

    auto r1 = server->reserve_call(CallKey{member, 1}, 1);
    ASSERT_TRUE(r1) << "refusal " << static_cast<int>(r1.error());
    auto a1 = server->activate_call(*r1, at_floor, 1);
    EXPECT_TRUE(a1) << "generation 3 at floor 3";

    auto r2 = server->reserve_call(CallKey{member, 2}, 1);
    ASSERT_TRUE(r2);
    f.write_state(state_json({{x, member, 4}}));
    ASSERT_TRUE(RevocationStore::load(f.dir / kRevocationStateName));
    ASSERT_EQ(node.org()->admission_floors->floor(x, member), 4u);
    auto a2 = server->activate_call(*r2, at_floor, 1);
    ASSERT_FALSE(a2);
    EXPECT_EQ(a2.error(), AdmissionRefusal::Stale);

    auto r3 = server->reserve_call(CallKey{member, 3}, 1);
    ASSERT_TRUE(r3);
    f.generation = 5;
    f.write_membership(f.membership_json());
    ASSERT_TRUE(node.install_node_authority(opened(f)));
    auto a3 = server->activate_call(*r3, PresentedCredential{x, member, 4}, 1);
    ASSERT_FALSE(a3);
    EXPECT_EQ(a3.error(), AdmissionRefusal::ViewMismatch);
    run(node.shutdown());
}

// The signature check of an owner snapshot runs outside the install lock; a
// change landing in that window must turn the snapshot down, and the next
// snapshot, with nothing moving, succeeds again.
TEST_F(NodeAuthorityNodeTest, AChangeBetweenTheHalvesOfAnOwnerSnapshotRefusesIt) {
    AuthorityFixture f;
    const AuthorityId32 x = f.org.entity_id().bytes;
    auto cfg = loopback_config();
    cfg.node_authority_dir = f.dir;
    auto built = run(MeshNode::create(f.node, cfg));
    ASSERT_TRUE(built) << built.error().display();
    MeshNode& node = **built;
    OrgState& org = *node.org();
    const fs::path state = f.dir / kRevocationStateName;
    const std::uint64_t now = now_secs();

    struct Case {
        const char* what;
        std::function<void()> in_window;
        std::optional<BindingRefusal> refusal;  // none: the snapshot is taken
    };
    const Case cases[] = {
        {"nothing moves", [] {}, std::nullopt},
        {"a renewed certificate is installed over the same store",
         [&] {
             f.generation = 5;
             f.write_membership(f.membership_json());
             ASSERT_TRUE(node.install_node_authority(opened(f)));
         },
         BindingRefusal::Changed},
        {"another member's floor rises on the installed store",
         [&] {
             f.write_state(state_json({{x, seeded(0x21).entity_id().bytes, 2}}));
             ASSERT_TRUE(RevocationStore::load(state));
         },
         BindingRefusal::Changed},
    };
    for (const Case& c : cases) {
        int ran = 0;
        org.owner_snapshot_window_hook = [&] {
            ++ran;
            c.in_window();
        };
        auto snap = node.validated_owner_snapshot(x, now);
        org.owner_snapshot_window_hook = nullptr;
        EXPECT_EQ(ran, 1) << c.what;
        if (c.refusal) {
            ASSERT_FALSE(snap) << c.what;
            EXPECT_EQ(snap.error(), *c.refusal) << c.what;
        } else {
            EXPECT_TRUE(snap) << c.what;
        }
        auto again = node.validated_owner_snapshot(x, now);
        ASSERT_TRUE(again) << c.what << ": nothing moved this time";
        EXPECT_EQ(again->authority, org.authority.load()) << c.what;
        EXPECT_EQ(again->owner_cert.generation, f.generation) << c.what;
    }
    run(node.shutdown());
}

TEST_F(NodeAuthorityNodeTest, EveryInstallOnTheRuntimeReannouncesEvenWhenNothingChanged) {
    AuthorityFixture f;
    auto cfg = loopback_config();
    cfg.node_authority_dir = f.dir;
    auto built = run(MeshNode::create(f.node, cfg));
    ASSERT_TRUE(built) << built.error().display();
    auto node = *built;
    ASSERT_TRUE(node->start());
    const AnnounceState& announce = *node->capabilities()->announce;
    const std::uint64_t before = announce.builds.load();
    auto same = node->org()->authority.load();
    auto installed = run([](std::shared_ptr<MeshNode> n, std::shared_ptr<const NodeAuthority> a) -> rt::Task<bool> {
        co_return n->install_node_authority(std::move(a)).has_value();
    }(node, same));
    EXPECT_TRUE(installed);
    EXPECT_EQ(node->org()->authority_epoch.load(), 1u) << "the same object: unchanged";
    EXPECT_TRUE(zor::testing::wait_until([&] { return announce.builds.load() > before; }));
    run(node->shutdown());
}

// A grant audience installed on a running node goes out with a
// re-announcement; a secret file of another grant installs nothing.
TEST_F(NodeAuthorityNodeTest, InstallingAGrantAudienceReannounces) {
    AuthorityFixture f;
    auto cfg = loopback_config();
    cfg.node_authority_dir = f.dir;
    auto built = run(MeshNode::create(f.node, cfg));
    ASSERT_TRUE(built) << built.error().display();
    auto node = *built;
    ASSERT_TRUE(node->start());

    std::array<std::uint8_t, 32> secret;
    secret.fill(0x44);
    identity::OrgGrant g;
    g.grant_id.fill(0x61);
    g.issuer_org_key = f.org.entity_id().bytes;
    g.grantee = seeded(0x31).entity_id().bytes;
    g.third_key = identity::org_capability_digest("zrpc:svc");
    g.rights = 3;
    g.target_kind = identity::GrantTargetKind::AnyNodeOwnedBy;
    g.target_id = g.issuer_org_key;
    std::array<std::uint8_t, 64> binding;
    std::fill(binding.begin(), binding.begin() + 32, 0x71);
    const auto commitment = audience_commitment(secret);
    std::copy(commitment.begin(), commitment.end(), binding.begin() + 32);
    g.discovery_binding = binding;
    g.not_before = now_secs() - 100;
    g.not_after = now_secs() + 86'400;
    g.signature = f.org.sign(g.signing_bytes());
    auto secret_file = [&](const char* name, std::uint8_t grant_fill) {
        std::string text(97, '\0');
        text[0] = 1;
        std::fill(text.begin() + 1, text.begin() + 33, static_cast<char>(grant_fill));
        std::copy(binding.begin(), binding.begin() + 32, text.begin() + 33);
        std::copy(secret.begin(), secret.end(), text.begin() + 65);
        const fs::path p = f.tmp.path() / name;
        AuthorityFixture::write(p, text);
        return p.string();
    };

    const AnnounceState& announce = *node->capabilities()->announce;
    auto install = [&](std::string file) {
        return run([](std::shared_ptr<MeshNode> n, identity::OrgGrant grant, std::string path) -> rt::Task<bool> {
            co_return install_provider_grant_audience(*n, grant, path).has_value();
        }(node, g, std::move(file)));
    };
    EXPECT_FALSE(install(secret_file("other", 0x62)));
    EXPECT_FALSE(node->org()->provider_grant_audiences.load());

    const std::uint64_t before = announce.builds.load();
    EXPECT_TRUE(install(secret_file("grant", 0x61)));
    const auto map = node->org()->provider_grant_audiences.load();
    ASSERT_TRUE(map);
    EXPECT_TRUE(map->contains(g.grant_id));
    EXPECT_TRUE(zor::testing::wait_until([&] { return announce.builds.load() > before; }));
    run(node->shutdown());
}

TEST(NodeAuthorityInstall, ServedCallsRebindOnlyWhenThePairChanges) {
    auto server = std::make_shared<RpcServerState>();
    server->set_admission_view(std::make_shared<const OrgAdmissionView>(OrgAdmissionView{AdmissionWords{1, 1, 0, 0, 0}, {}}));
    const ServedAuthority first{std::make_shared<int>(1), std::make_shared<int>(2)};
    EXPECT_EQ(server->rebind_authority(first, CallOutcome::of(CallOutcome::Kind::LimitExceeded)), 0u);
    EXPECT_EQ(server->authority_generation(), 1u);
    Identity32 caller{};
    auto r = server->reserve_call(CallKey{caller, 7}, 1);
    ASSERT_TRUE(r);
    // The same pair: nothing happens, not even the generation.
    EXPECT_EQ(server->rebind_authority(ServedAuthority{first.store, first.authority},
                                       CallOutcome::of(CallOutcome::Kind::LimitExceeded)),
              0u);
    EXPECT_EQ(server->authority_generation(), 1u);
    EXPECT_FALSE(server->outcome(CallKey{caller, 7}));
    // Same store, another authority: the call admitted under the old pair ends.
    const ServedAuthority second{first.store, std::make_shared<int>(3)};
    EXPECT_EQ(server->rebind_authority(second, CallOutcome::of(CallOutcome::Kind::LimitExceeded)), 1u);
    EXPECT_EQ(server->authority_generation(), 2u);
    EXPECT_EQ(server->outcome(CallKey{caller, 7}), CallOutcome::of(CallOutcome::Kind::LimitExceeded));
    // A call admitted under the new pair stays when bound to it again.
    auto r2 = server->reserve_call(CallKey{caller, 8}, 1);
    ASSERT_TRUE(r2);
    EXPECT_EQ(server->rebind_authority(second, CallOutcome::of(CallOutcome::Kind::LimitExceeded)), 0u);
    EXPECT_FALSE(server->outcome(CallKey{caller, 8}));
}

}  // namespace node_authority_test
}  // namespace zor::mesh

namespace zor::mesh {

// The definitions the admission path will give these; here they only need
// to be objects with identity.
struct OrgAdmissionInstall {
    int value = 0;
};
struct OrgAdmissionMember {
    int value = 0;
};

namespace node_authority_test {

TEST(OwnerEmission, NeedsAnInstalledAuthorityAndNeverWrapsTheCounter) {
    OrgState org;
    org.ownership_counter = 5;
    auto off = enable_owner_cert_emission(org);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().display(),
              "owner-cert emission requires an installed node authority; run `zor node adopt` and configure the "
              "authority directory first");
    EXPECT_FALSE(org.emit_owner_cert.load());
    EXPECT_EQ(org.ownership_counter.load(), 5u);

    org.authority.store(std::make_shared<const NodeAuthority>());
    org.ownership_counter = UINT64_MAX - 1;  // 2^64 - 2
    ASSERT_TRUE(enable_owner_cert_emission(org));
    EXPECT_TRUE(org.emit_owner_cert.load());
    EXPECT_EQ(org.ownership_counter.load(), UINT64_MAX);
    ASSERT_TRUE(enable_owner_cert_emission(org));
    EXPECT_EQ(org.ownership_counter.load(), UINT64_MAX);
    org.ownership_counter = UINT64_MAX - 2;  // 2^64 - 3: still counts
    ASSERT_TRUE(enable_owner_cert_emission(org));
    EXPECT_EQ(org.ownership_counter.load(), UINT64_MAX - 1);
}

TEST(OwnerEmission, AdmissionSnapshotsAreCurrentByIdentity) {
    OrgState org;
    auto install = std::make_shared<const OrgAdmissionInstall>(OrgAdmissionInstall{1});
    auto member = std::make_shared<const OrgAdmissionMember>(OrgAdmissionMember{2});
    std::array<std::uint8_t, 32> key{};
    key[0] = 7;
    org.org_admission_slot.store(install);
    org.org_admission_epoch = 3;
    org.org_admission_members.insert(key, member);
    const OrgAdmissionSnapshot snap{install, 3, key, member};
    EXPECT_TRUE(admission_snapshot_is_current(snap, org));

    org.org_admission_epoch = 4;
    EXPECT_FALSE(admission_snapshot_is_current(snap, org));
    org.org_admission_epoch = 3;
    EXPECT_TRUE(admission_snapshot_is_current(snap, org)) << "bumped and back";

    org.org_admission_slot.store(std::make_shared<const OrgAdmissionInstall>(*install));
    EXPECT_FALSE(admission_snapshot_is_current(snap, org)) << "an equal copy is another object";
    org.org_admission_slot.store(install);

    org.org_admission_members.insert(key, std::make_shared<const OrgAdmissionMember>(*member));
    EXPECT_FALSE(admission_snapshot_is_current(snap, org));
    org.org_admission_members.remove(key);
    EXPECT_FALSE(admission_snapshot_is_current(snap, org)) << "present then, absent now";
    EXPECT_TRUE(admission_snapshot_is_current(OrgAdmissionSnapshot{install, 3, key, nullptr}, org));
}

}  // namespace node_authority_test
}  // namespace zor::mesh

namespace zor::mesh {
namespace node_authority_test {

sensing::SensingInterest interest_scoped(capability::SensingScope::Kind kind, std::vector<std::uint64_t> nodes) {
    sensing::SensingInterest i;
    i.name = "temp";
    i.scope.kind = kind;
    if (kind == capability::SensingScope::Kind::Node) i.scope.node = nodes.at(0);
    else i.scope.nodes = std::move(nodes);
    return i;
}

TEST_F(NodeAuthorityNodeTest, OrgAudienceRecordsNameTheInstalledOrganisationForASingleNodeScope) {
    using SK = capability::SensingScope::Kind;
    using O = SensingOrgAudienceRecord::Outcome;
    AuthorityFixture f;
    auto cfg = loopback_config();
    cfg.node_authority_dir = f.dir;
    cfg.sensing_enabled = true;
    auto built = run(MeshNode::create(f.node, cfg));
    ASSERT_TRUE(built) << built.error().display();
    MeshNode& node = **built;
    const AuthorityId32 x = f.org.entity_id().bytes;
    // The organisation's audience root, computed independently.
    blake3_hasher h;
    blake3_hasher_init_derive_key(&h, "nim.aycxfyx.dfy-sllqlawx.n7");
    blake3_hasher_update(&h, x.data(), x.size());
    std::array<std::uint8_t, 32> root;
    blake3_hasher_finalize(&h, root.data(), root.size());
    std::array<std::uint8_t, 32> other_root = root;
    other_root[0] ^= 1;

    struct Case {
        const char* name;
        std::array<std::uint8_t, 32> root;
        sensing::SensingInterest interest;
        std::uint64_t node_id;
        O outcome;
    };
    const Case cases[] = {
        {"this organisation, this node", root, interest_scoped(SK::Node, {5}), 5, O::Attested},
        {"another audience, even with a wrong scope", other_root, interest_scoped(SK::Nodes, {5, 6}), 5,
         O::NotApplicable},
        {"two nodes", root, interest_scoped(SK::Nodes, {5, 6}), 5, O::Refused},
        {"another node", root, interest_scoped(SK::Node, {6}), 5, O::Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = sensing_org_audience_record(node, c.root, c.interest, c.node_id);
        EXPECT_EQ(record.outcome, c.outcome);
        if (c.outcome != O::Attested) {
            EXPECT_FALSE(record.binding.present);
            continue;
        }
        EXPECT_EQ(record.commitment, root);
        EXPECT_EQ(record.owner_cert, node.org()->authority.load()->owner_cert);
        EXPECT_EQ(record.owner_cert.member, f.node.entity_id().bytes);
        auto fresh = node.authority_binding();
        ASSERT_TRUE(fresh);
        EXPECT_TRUE(record.binding == *fresh) << "the record stands while nothing was installed";
    }

    // A renewed membership installed: the old record's binding no longer stands.
    auto before = sensing_org_audience_record(node, root, interest_scoped(SK::Node, {5}), 5);
    ASSERT_EQ(before.outcome, O::Attested);
    f.generation = 5;
    f.write_membership(f.membership_json());
    ASSERT_TRUE(node.install_node_authority(opened(f)));
    EXPECT_FALSE(before.binding == *node.authority_binding());
    auto after = sensing_org_audience_record(node, root, interest_scoped(SK::Node, {5}), 5);
    ASSERT_EQ(after.outcome, O::Attested);
    EXPECT_EQ(after.owner_cert.generation, 5u);

    // from_snapshot: the commitment of the snapshot's organisation and its certificate.
    auto snapshot = node.validated_owner_snapshot(x, now_secs());
    ASSERT_TRUE(snapshot);
    auto parts = SensingOrgAudienceRecord::from_snapshot(*snapshot);
    EXPECT_EQ(parts.commitment, root);
    EXPECT_EQ(parts.owner_cert, snapshot->owner_cert);
    run(node.shutdown());

    // A node that does not sense serves no organisation audience.
    cfg.sensing_enabled = false;
    auto quiet = run(MeshNode::create(f.node, cfg));
    ASSERT_TRUE(quiet) << quiet.error().display();
    EXPECT_EQ(sensing_org_audience_record(**quiet, root, interest_scoped(SK::Node, {5}), 5).outcome, O::NotApplicable);
    run((*quiet)->shutdown());
}

}  // namespace node_authority_test
}  // namespace zor::mesh
