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
#include "node_test_util.h"
#include "support/temp_dir.h"

namespace zor::mesh {
namespace {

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
        c.signature = signer.sign(c.signed_message());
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

}  // namespace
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

namespace {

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

}  // namespace
}  // namespace zor::mesh
