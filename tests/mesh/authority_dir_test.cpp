#include "mesh/authority/authority_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>

#include "mesh/authority/error.h"
#include "mesh/disk_fixture.h"

namespace zor::mesh {
namespace authority_dir_test {

using testing_disk::DiskTest;
namespace fs = std::filesystem;

constexpr uid_t kStranger = 12345;
bool is_root() { return ::geteuid() == 0; }

using AuthorityDirTest = DiskTest;

TEST_F(AuthorityDirTest, CreatesEveryMissingLevelOwnerOnly) {
    const fs::path dir = root_ / "a" / "b";
    ASSERT_TRUE(ensure_authority_dir(dir));
    EXPECT_EQ(mode_of(root_ / "a"), 0700u);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_TRUE(ensure_authority_dir(dir));  // an existing trusted directory passes unchanged
    EXPECT_EQ(mode_of(dir), 0700u);
}

TEST_F(AuthorityDirTest, NarrowsATrustedDirectoryThatOthersCanRead) {
    const fs::path dir = root_ / "loose";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 02755), 0);
    ASSERT_TRUE(ensure_authority_dir(dir.string() + "/"));
    EXPECT_EQ(mode_of(dir), 0700u);
}

TEST_F(AuthorityDirTest, RefusesUntrustedPathsWithoutTouchingThem) {
    struct Case {
        const char* name;
        bool needs_root;
        std::function<fs::path(const fs::path&)> make;  // builds the case, returns the path to check
        std::string reason_prefix;                      // empty: filled from the case's own paths below
        fs::path untouched;                             // keeps its mode
    };
    const fs::path good = root_ / "good";
    ASSERT_EQ(::mkdir(good.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(good.c_str(), 0755), 0);
    const Case cases[] = {
        {"symlink to a directory", false,
         [&](const fs::path& r) {
             fs::create_symlink(good, r / "link");
             return r / "link";
         },
         "path exists but is not a directory", good},
        {"regular file", false,
         [&](const fs::path& r) {
             spit(r / "file", {1});
             return r / "file";
         },
         "path exists but is not a directory", {}},
        {"group-writable", false,
         [&](const fs::path& r) {
             ::mkdir((r / "gw").c_str(), 0700);
             ::chmod((r / "gw").c_str(), 0770);
             return r / "gw";
         },
         "authority directory grants write access to its group (gid ", root_ / "gw"},
        {"other-writable", false,
         [&](const fs::path& r) {
             ::mkdir((r / "ow").c_str(), 0700);
             ::chmod((r / "ow").c_str(), 0703);
             return r / "ow";
         },
         "authority directory grants write access to every user (mode 0703)", root_ / "ow"},
        {"owned by another user", true,
         [&](const fs::path& r) {
             ::mkdir((r / "theirs").c_str(), 0700);
             ::chmod((r / "theirs").c_str(), 0750);
             EXPECT_EQ(::chown((r / "theirs").c_str(), kStranger, kStranger), 0);
             return r / "theirs";
         },
         "authority directory is owned by untrusted principal uid 12345 ", root_ / "theirs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !is_root()) continue;
        const fs::path path = c.make(root_);
        const mode_t before = c.untouched.empty() ? 0 : mode_of(c.untouched);
        auto r = ensure_authority_dir(path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, NodeAuthorityError::Kind::UntrustedDirectory);
        EXPECT_EQ(r.error().path, path.string());
        EXPECT_EQ(r.error().detail.rfind(c.reason_prefix, 0), 0u) << r.error().detail;
        if (!c.untouched.empty()) {
            EXPECT_EQ(mode_of(c.untouched), before);
        }
        EXPECT_FALSE(authority_dir_is_trusted(path));
    }
}

TEST_F(AuthorityDirTest, DisplayTexts) {
    const fs::path file = root_ / "file";
    spit(file, {1});
    EXPECT_EQ(ensure_authority_dir(file).error().display(),
              "authority directory " + file.string() +
                  " is not a trusted local boundary: path exists but is not a directory; it must be a directory "
                  "owned by the current user and not group/other-writable (owner-only 0700) \u2014 refusing to "
                  "provision or open authority state inside it");
    // Below a regular file nothing can be read or created.
    EXPECT_EQ(ensure_authority_dir(file / "sub").error().display(),
              "authority I/O at " + (file / "sub").string() + ": Not a directory (os error 20)");
}

TEST_F(AuthorityDirTest, AncestorOwnedByAnotherUserIsRefusedBeforeAnythingIsCreated) {
    if (!is_root()) GTEST_SKIP() << "needs root to give a directory away";
    const fs::path theirs = root_ / "theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((theirs / "existing").c_str(), 0700), 0);
    ASSERT_EQ(::chown(theirs.c_str(), kStranger, kStranger), 0);

    // Reached through a symlink, the ancestor is named by its canonical path.
    fs::create_symlink(theirs, root_ / "via");
    const std::string reason = "ancestor " + fs::canonical(theirs).string() +
                               " is owned by untrusted principal uid 12345 \u2014 ";
    for (const fs::path& dir : {root_ / "via" / "existing", root_ / "via" / "new" / "deeper"}) {
        SCOPED_TRACE(dir.string());
        auto r = ensure_authority_dir(dir);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, NodeAuthorityError::Kind::UntrustedDirectory);
        EXPECT_EQ(r.error().detail.rfind(reason, 0), 0u) << r.error().detail;
    }
    EXPECT_FALSE(fs::exists(theirs / "new"));
    // The directory's own owner is never treated as an ancestor.
    EXPECT_TRUE(check_authority_dir_ancestors(theirs));
}

TEST_F(AuthorityDirTest, SecretFileRule) {
    struct Case {
        mode_t mode;
        uid_t owner;  // 0 stands for "the current user"
        const char* finding_prefix;  // nullptr: accepted
    };
    const Case cases[] = {
        {0600, 0, nullptr},
        {0400, 0, nullptr},
        {0640, 0, "owner audience key {} has permissive mode 640 (group/other readable); tighten to 0600"},
        {0604, 0, "owner audience key {} has permissive mode 604 (group/other readable); tighten to 0600"},
        {0600, kStranger, "owned by untrusted principal uid 12345 "},
    };
    int i = 0;
    for (const auto& c : cases) {
        if (c.owner != 0 && !is_root()) continue;
        const fs::path p = root_ / ("secret" + std::to_string(i++));
        spit(p, {1, 2, 3});
        ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
        if (c.owner != 0) {
            ASSERT_EQ(::chown(p.c_str(), c.owner, c.owner), 0);
        }
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto r = check_handle_secret_acl(fd, p);
        ::close(fd);
        SCOPED_TRACE(p.string());
        if (c.finding_prefix == nullptr) {
            EXPECT_TRUE(r);
            continue;
        }
        ASSERT_FALSE(r);
        std::string want = c.finding_prefix;
        if (const auto at = want.find("{}"); at != std::string::npos) {
            // Group/other mode bits: PermissiveMode with the permission bits in octal.
            want.replace(at, 2, p.string());
            EXPECT_EQ(r.error().kind, NodeAuthorityError::Kind::PermissiveMode);
            EXPECT_EQ(r.error().display().rfind(want, 0), 0u) << r.error().display();
            continue;
        }
        EXPECT_EQ(r.error().kind, NodeAuthorityError::Kind::PermissiveAcl);
        EXPECT_EQ(r.error().detail.rfind(c.finding_prefix, 0), 0u) << r.error().detail;
        EXPECT_EQ(r.error().display().rfind("owner audience key " + p.string() + " has a permissive ACL (", 0), 0u);
    }
}

}  // namespace authority_dir_test
}  // namespace zor::mesh
