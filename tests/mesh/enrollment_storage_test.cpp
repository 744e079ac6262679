#include "mesh/authority/enrollment_storage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <functional>

#include "mesh/disk_fixture.h"

namespace zor::mesh {
namespace enrollment_storage_test {

using testing_disk::DiskTest;
using testing_disk::FileSizeLimit;
namespace fs = std::filesystem;
using Kind = EnrollmentStorageError::Kind;

std::vector<uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

class EnrollmentStorageTest : public DiskTest {
protected:
    // A created storage at root_/store holding `first`.
    EnrollmentStorage make(const std::vector<uint8_t>& first = text("first")) {
        auto s = create_enrollment_storage(root_ / "store", first);
        EXPECT_TRUE(s) << s.error().display();
        return std::move(*s);
    }
    fs::path store() const { return root_ / "store"; }
    fs::path snapshot() const { return store() / kEnrollmentSnapshotName; }
};

TEST_F(EnrollmentStorageTest, CreateLaysOutOwnerOnlyFilesAndLeavesNoTemporaries) {
    auto s = make();
    EXPECT_EQ(s.dir(), store());
    EXPECT_EQ(entries(root_), std::vector<std::string>{"store"});
    EXPECT_EQ(entries(store()), (std::vector<std::string>{kEnrollmentLockName, kEnrollmentSnapshotName}));
    EXPECT_EQ(mode_of(store()), 0700u);
    EXPECT_EQ(mode_of(snapshot()), 0600u);
    EXPECT_EQ(fs::file_size(store() / kEnrollmentLockName), 0u);
    EXPECT_EQ(read_enrollment_snapshot(s).value(), text("first"));

    ASSERT_TRUE(replace_enrollment_snapshot(s, text("second, longer")));
    EXPECT_EQ(slurp(snapshot()), text("second, longer"));
    EXPECT_EQ(entries(store()), (std::vector<std::string>{kEnrollmentLockName, kEnrollmentSnapshotName}));
}

// What killed writers left goes when the store is opened: a replacement's
// temporary snapshot, and a creation's temporary directory whose lock is
// free or, made before its lock file, whose maker is gone. A creation still
// under way (its lock held) and one whose maker lives are left alone.
TEST_F(EnrollmentStorageTest, OpeningRemovesWhatKilledWritersLeft) {
    { auto s = make(); }
    const pid_t dead = ::fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    auto temp_dir = [&](pid_t pid, int seq) {
        return root_ / ("store.tmp." + std::to_string(pid) + "." + std::to_string(seq) + ".00000000000000aa");
    };
    ASSERT_TRUE(platform::write_file_atomic(platform::temp_sibling_path(snapshot()), text("half")));
    const fs::path unlocked = temp_dir(::getpid(), 1), held = temp_dir(::getpid(), 2);
    const fs::path orphan = temp_dir(dead, 3), young = temp_dir(::getpid(), 4);
    for (const auto& d : {unlocked, held, orphan, young}) ASSERT_TRUE(fs::create_directory(d));
    fs::permissions(unlocked, fs::perms::owner_all);
    fs::permissions(held, fs::perms::owner_all);
    ASSERT_TRUE(platform::write_file_atomic(unlocked / kEnrollmentLockName, {}));
    ASSERT_TRUE(platform::write_file_atomic(unlocked / kEnrollmentSnapshotName, text("x")));
    ASSERT_TRUE(platform::write_file_atomic(held / kEnrollmentLockName, {}));
    auto holding = lock_enrollment_storage(held);
    ASSERT_TRUE(holding) << holding.error().display();

    auto opened = open_enrollment_storage(store());
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(entries(store()), (std::vector<std::string>{kEnrollmentLockName, kEnrollmentSnapshotName}));
    EXPECT_EQ(entries(root_), (std::vector<std::string>{"store", held.filename().string(), young.filename().string()}));
    EXPECT_EQ(read_enrollment_snapshot(*opened).value(), text("first"));
}

TEST_F(EnrollmentStorageTest, OneOwnerAtATimeInThisProcessAndAcrossProcesses) {
    {
        auto first = make();
        auto again = open_enrollment_storage(store());
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().display(), "enrollment storage is already owned");
        EXPECT_EQ(lock_enrollment_storage(store()).error().kind, Kind::AlreadyOwned);

        // Another process is refused at once as well (it does not wait).
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto r = lock_enrollment_storage(store());
            ::_exit(!r && r.error().kind == Kind::AlreadyOwned ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Dropping the owner releases the lock.
    auto reopened = open_enrollment_storage(store());
    ASSERT_TRUE(reopened) << reopened.error().display();
    EXPECT_EQ(read_enrollment_snapshot(*reopened).value(), text("first"));
}

TEST_F(EnrollmentStorageTest, SnapshotThatIsNotAPrivateSingleLinkFileIsNeitherReadNorReplaced) {
    struct Case {
        const char* name;
        bool needs_root;
        std::function<void(const fs::path& snap, const fs::path& elsewhere)> spoil;
    };
    const Case cases[] = {
        {"symlink", false,
         [](const fs::path& snap, const fs::path& elsewhere) {
             fs::rename(snap, elsewhere);
             fs::create_symlink(elsewhere, snap);
         }},
        {"second hard link", false, [](const fs::path& snap, const fs::path& elsewhere) { fs::create_hard_link(snap, elsewhere); }},
        {"group-readable", false, [](const fs::path& snap, const fs::path&) { ::chmod(snap.c_str(), 0640); }},
        {"other-readable", false, [](const fs::path& snap, const fs::path&) { ::chmod(snap.c_str(), 0604); }},
        {"owned by another user", true,
         [](const fs::path& snap, const fs::path&) { EXPECT_EQ(::chown(snap.c_str(), 12345, 12345), 0); }},
        {"directory", false,
         [](const fs::path& snap, const fs::path&) {
             fs::remove(snap);
             fs::create_directory(snap);
         }},
        {"fifo", false,
         [](const fs::path& snap, const fs::path&) {
             fs::remove(snap);
             ::mkfifo(snap.c_str(), 0600);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;
        {
            auto s = make(text("original"));
            c.spoil(snapshot(), root_ / "elsewhere");
            auto read = read_enrollment_snapshot(s);
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().display(), "enrollment storage security validation failed");
            auto replaced = replace_enrollment_snapshot(s, text("new"));
            ASSERT_FALSE(replaced);
            EXPECT_EQ(replaced.error().kind, Kind::SecurityValidationFailed);
            if (fs::exists(root_ / "elsewhere")) {
                EXPECT_EQ(slurp(root_ / "elsewhere"), text("original"));
            }
        }
        fs::remove_all(store());
        fs::remove_all(root_ / "elsewhere");
    }
}

TEST_F(EnrollmentStorageTest, MissingFiles) {
    {
        auto s = make();
        fs::remove(snapshot());
        auto read = read_enrollment_snapshot(s);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().display(), "enrollment storage I/O: No such file or directory (os error 2)");
        // Replacing creates it again.
        ASSERT_TRUE(replace_enrollment_snapshot(s, text("back")));
        EXPECT_EQ(read_enrollment_snapshot(s).value(), text("back"));
    }
    fs::remove(store() / kEnrollmentLockName);
    auto locked = lock_enrollment_storage(store());
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().kind, Kind::Io);
    EXPECT_EQ(locked.error().io.kind, IoError::Kind::NotFound);
}

TEST_F(EnrollmentStorageTest, SizeLimitIsExactInBothDirections) {
    auto s = make(text("kept"));
    // Refused before the disk is touched: the directory has turned
    // group-writable, which any disk step would refuse (and the check would
    // narrow), yet the size answers first and the mode is left alone.
    ASSERT_EQ(::chmod(store().c_str(), 0770), 0);
    const std::vector<uint8_t> over(kEnrollmentSnapshotLimit + 1);
    EXPECT_EQ(replace_enrollment_snapshot(s, over).error().display(), "enrollment snapshot exceeds its size limit");
    EXPECT_EQ(mode_of(store()), 0770u);
    EXPECT_EQ(entries(store()), (std::vector<std::string>{kEnrollmentLockName, kEnrollmentSnapshotName}));
    ASSERT_EQ(::chmod(store().c_str(), 0700), 0);
    EXPECT_EQ(slurp(snapshot()), text("kept"));

    // Reading: sparse files of exactly the limit and one byte more.
    struct Case {
        off_t size;
        bool accepted;
    };
    for (const Case c : {Case{static_cast<off_t>(kEnrollmentSnapshotLimit + 1), false},
                         Case{static_cast<off_t>(kEnrollmentSnapshotLimit), true}}) {
        SCOPED_TRACE(c.size);
        const int fd = ::open(snapshot().c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, c.size), 0);
        ::close(fd);
        auto read = read_enrollment_snapshot(s);
        if (c.accepted) {
            ASSERT_TRUE(read) << read.error().display();
            EXPECT_EQ(read->size(), kEnrollmentSnapshotLimit);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().kind, Kind::SnapshotTooLarge);
        }
    }
}

TEST_F(EnrollmentStorageTest, FailureBeforePublicationKeepsTheOldSnapshotAndTheStorageUsable) {
    auto s = make(text("old"));
    {
        FileSizeLimit limit(8);
        auto r = replace_enrollment_snapshot(s, text("a snapshot longer than eight bytes"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "enrollment storage I/O: snapshot replacement failed before publication");
    }
    EXPECT_FALSE(s.poisoned());
    EXPECT_EQ(entries(store()), (std::vector<std::string>{kEnrollmentLockName, kEnrollmentSnapshotName}));
    EXPECT_EQ(read_enrollment_snapshot(s).value(), text("old"));
    ASSERT_TRUE(replace_enrollment_snapshot(s, text("a snapshot longer than eight bytes")));
    EXPECT_EQ(read_enrollment_snapshot(s).value(), text("a snapshot longer than eight bytes"));
}

TEST_F(EnrollmentStorageTest, CreationNeverReplacesWhatAppearedAtThePath) {
    // An empty directory is what a plain rename would silently replace.
    ASSERT_TRUE(fs::create_directory(store()));
    auto r = create_enrollment_storage(store(), text("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "enrollment storage directory already exists");
    EXPECT_EQ(entries(root_), std::vector<std::string>{"store"});  // the temporary directory is gone
    EXPECT_TRUE(entries(store()).empty());
}

}  // namespace enrollment_storage_test
}  // namespace zor::mesh
