#include "mesh/authority/authority_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace zor::mesh {
namespace authority_files_test {

namespace fs = std::filesystem;

void spit(const fs::path& p, const std::vector<std::uint8_t>& bytes, mode_t mode = 0600) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

class AuthorityFilesTest : public ::testing::Test {
  protected:
    zor::testing::TempDir tmp{"zor-authority-files"};
    fs::path at(const char* name) const { return tmp.path() / name; }
};

TEST_F(AuthorityFilesTest, OpenersTakeRegularFilesOnlyAndNeverHangOnAFifo) {
    spit(at("plain"), {1, 2, 3});
    fs::create_symlink(at("plain"), at("link"));
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    fs::create_directory(at("dir"));
    EXPECT_TRUE(open_authority_file(at("plain")));
    struct Case {
        const char* name;
        const char* authority_text;
        const char* inode_text;
    };
    const Case cases[] = {
        {"link", kAuthorityFileSymlinkText, kStateInodeSymlinkText},
        {"fifo", kAuthorityFileNonRegularText, kStateInodeNonRegularText},
        {"dir", kAuthorityFileNonRegularText, kStateInodeNonRegularText},
    };
    for (const Case& c : cases) {
        auto a = open_authority_file(at(c.name));
        ASSERT_FALSE(a) << c.name;
        EXPECT_EQ(a.error().display(), c.authority_text) << c.name;
        auto s = open_state_inode(at(c.name), platform::OpenAccess::Read, false);
        ASSERT_FALSE(s) << c.name;
        EXPECT_EQ(s.error().display(), c.inode_text) << c.name;
    }
    auto missing = open_authority_file(at("absent"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, IoError::Kind::NotFound);
    auto made = open_state_inode(at("new.lock"), platform::OpenAccess::ReadWrite, true);
    ASSERT_TRUE(made);
    struct stat st;
    ASSERT_EQ(::stat(at("new.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

std::vector<std::uint8_t> secret_file(std::uint8_t version, std::uint8_t grant_fill) {
    std::vector<std::uint8_t> f(97, 0);
    f[0] = version;
    for (int i = 1; i < 33; ++i) f[i] = grant_fill;
    for (int i = 33; i < 65; ++i) f[i] = 0xB0;
    for (int i = 65; i < 97; ++i) f[i] = 0x5E;
    return f;
}

TEST_F(AuthorityFilesTest, AudienceSecretFiles) {
    spit(at("good"), secret_file(1, 0x61));
    auto good = read_audience_secret(at("good"));
    ASSERT_TRUE(good) << good.error().display();
    EXPECT_EQ(good->span()[0], 0x61);
    EXPECT_EQ(good->span()[95], 0x5E);

    auto longer = secret_file(1, 0x61);
    longer.push_back(0);
    auto shorter = secret_file(1, 0x61);
    shorter.pop_back();
    spit(at("long"), longer);
    spit(at("short"), shorter);
    spit(at("v2"), secret_file(2, 0x61));
    spit(at("zero"), secret_file(1, 0));
    spit(at("loose"), secret_file(1, 0x61), 0640);
    fs::create_symlink(at("good"), at("link"));
    struct Case {
        const char* name;
        NodeAuthorityError::Kind kind;
        std::string text;  // "{}" stands for the path
    };
    using K = NodeAuthorityError::Kind;
    const Case cases[] = {
        {"long", K::Corrupt, "authority file corrupt: {} (audience secret has trailing bytes after 97)"},
        {"short", K::Io, "authority I/O at {}: audience secret is shorter than 97 bytes: "},
        {"v2", K::Corrupt, "authority file corrupt: {} (audience secret failed to decode)"},
        {"zero", K::Corrupt, "authority file corrupt: {} (audience secret failed to decode)"},
        {"loose", K::PermissiveMode, "owner audience key {} has permissive mode 640 (group/other readable)"},
        {"link", K::Io, "authority I/O at {}: open audience secret: refusing symlink: authority files must be regular"},
    };
    for (const Case& c : cases) {
        auto r = read_audience_secret(at(c.name));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
        std::string want = c.text;
        want.replace(want.find("{}"), 2, at(c.name).string());
        EXPECT_EQ(r.error().display().rfind(want, 0), 0u) << r.error().display();
    }
}

TEST_F(AuthorityFilesTest, AudienceMatchesItsGrantOnly) {
    spit(at("s"), secret_file(1, 0x61));
    auto record = read_audience_secret(at("s")).value();
    const std::array<std::uint8_t, 32> secret = [] {
        std::array<std::uint8_t, 32> s;
        s.fill(0x5E);
        return s;
    }();
    // Published BLAKE3 derive-key is computed by the crypto layer's own
    // tests; here the binding is built from the commitment of the secret.
    const auto commitment = audience_commitment(secret);
    identity::OrgCapabilityGrant grant;
    grant.grant_id.fill(0x61);
    std::array<std::uint8_t, 64> binding{};
    std::fill(binding.begin(), binding.begin() + 32, 0xB0);
    std::copy(commitment.begin(), commitment.end(), binding.begin() + 32);
    grant.discovery_binding = binding;
    EXPECT_TRUE(audience_matches_grant(record, grant));
    auto other_id = grant;
    other_id.grant_id[0] ^= 1;
    auto no_binding = grant;
    no_binding.discovery_binding.reset();
    auto other_binding = grant;
    (*other_binding.discovery_binding)[0] ^= 1;
    auto other_commitment = grant;
    (*other_commitment.discovery_binding)[63] ^= 1;
    for (const auto* g : {&other_id, &no_binding, &other_binding, &other_commitment})
        EXPECT_FALSE(audience_matches_grant(record, *g));
}

TEST_F(AuthorityFilesTest, SidecarLockRefusesHardLinksAndWaitsForAnotherProcess) {
    const fs::path lock = at("state.json.lock");
    auto first = lock_sidecar(lock);
    ASSERT_TRUE(first) << first.error().display();
    struct stat st;
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(first->identity, (SidecarIdentity{st.st_dev, st.st_ino}));
    first->file = platform::File();

    fs::create_hard_link(lock, at("alias.lock"));
    auto linked = lock_sidecar(lock);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().display(),
              "revocation state I/O at " + lock.string() +
                  ": state lock: refusing .lock sidecar with 2 hard links (expected 1) \u2014 a hard-linked sidecar "
                  "would alias two backing paths");
    fs::remove(at("alias.lock"));

    // A child process holds the lock; our load waits until it lets go.
    int locked[2], release[2];
    ASSERT_EQ(::pipe(locked), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
        struct flock lk {};
        lk.l_type = F_WRLCK;
        lk.l_whence = SEEK_SET;
        if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &lk) != 0) ::_exit(1);
        char b = 1;
        if (::write(locked[1], &b, 1) != 1) ::_exit(2);
        (void)!::read(release[0], &b, 1);
        ::_exit(0);
    }
    char b = 0;
    ASSERT_EQ(::read(locked[0], &b, 1), 1);
    std::atomic<bool> done{false};
    std::thread loader([&] {
        auto r = lock_sidecar(lock);
        EXPECT_TRUE(r);
        done = true;
    });
    // The child still holds the lock: the loader cannot have finished.
    EXPECT_FALSE(done.load());
    ASSERT_EQ(::write(release[1], &b, 1), 1);
    loader.join();
    EXPECT_TRUE(done.load());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {locked[0], locked[1], release[0], release[1]}) ::close(fd);
}

TEST(NodeAuthorityErrors, DisplayTexts) {
    using K = NodeAuthorityError::Kind;
    AuthorityId32 a{}, b{};
    a.fill(0xAB);
    b.fill(0x01);
    struct Case {
        NodeAuthorityError e;
        std::string text;
    };
    const std::string abs = "abababababababababababababababababababababababababababababababab";
    const std::string ones = "0101010101010101010101010101010101010101010101010101010101010101";
    const Case cases[] = {
        {NodeAuthorityError::of(K::Missing, "/d/owner-membership.json"),
         "authority file missing: /d/owner-membership.json; run `zor node adopt` to provision"},
        {NodeAuthorityError::unsupported("owner-audience.key", 1), "authority file owner-audience.key has unsupported version 1"},
        {NodeAuthorityError::pair(K::OrgMismatch, a, b),
         "owner-membership.json declares org " + abs + " but its certificate was issued by " + ones},
        {NodeAuthorityError::pair(K::NodeMismatch, a, b),
         "owner certificate names abababababababab, but this node is 0101010101010101"},
        {NodeAuthorityError::below_floor(3, 4),
         "owner certificate generation 3 is below the persisted revocation floor 4"},
        {NodeAuthorityError::pair(K::AudienceOrgMismatch, a, b),
         "the supplied org audience belongs to org " + abs + ", not to the adopted                  membership's org " +
             ones},
        {NodeAuthorityError::permissive_mode("/k", 0640),
         "owner audience key /k has permissive mode 640 (group/other readable); tighten to 0600 \u2014 refusing to "
         "treat a possibly-disclosed audience key as installed"},
        {NodeAuthorityError::from(RevocationStateError::unsupported("/s", 2)),
         "revocation state file at /s has unsupported version 2 (this build supports 1)"},
        {NodeAuthorityError::from(RevocationStateError::of(RevocationStateError::Kind::Missing, "/s")),
         "revocation state file missing at /s; refusing to start with implicitly empty floors \u2014 run `zor node "
         "adopt` to provision"},
        {NodeAuthorityError::of(K::NotInstalled),
         "owner-cert emission requires an installed node authority; run `zor node adopt` and configure the "
         "authority directory first"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.e.display(), c.text);
}

}  // namespace authority_files_test
}  // namespace zor::mesh
