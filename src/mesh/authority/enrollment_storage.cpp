#include "mesh/authority/enrollment_storage.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include "mesh/authority/authority_dir.h"
#include "platform/files.h"

namespace zor::mesh {

namespace fs = std::filesystem;
using Kind = EnrollmentStorageError::Kind;

namespace {

EnrollmentStorageError security() { return EnrollmentStorageError::of(Kind::SecurityValidationFailed); }
EnrollmentStorageError io_errno(int err) { return EnrollmentStorageError::from_io(IoError::from_errno(err)); }

// Removes what create_enrollment_storage() put into its temporary
// directory, then the directory itself. Best effort: a leftover is
// harmless, it never has the store's name.
void remove_temp_store(const fs::path& temp) noexcept {
    platform::remove_file_ignoring_errors(temp / kEnrollmentSnapshotName);
    platform::remove_file_ignoring_errors(temp / kEnrollmentLockName);
    ::rmdir(temp.c_str());
}

// The temporary directories earlier creations of `dir` left behind when
// their process died: each one whose lock nobody holds (or, made before its
// lock file was, whose maker is gone) is removed. A creation under way holds
// its lock, so it is left alone; so is anything not a plain directory of
// this user.
void remove_stale_temp_stores(const fs::path& dir) noexcept {
    for (const fs::path& temp : platform::temp_siblings(dir)) {
        struct stat st;
        if (::lstat(temp.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        auto lock = platform::open_regular_nofollow(temp / kEnrollmentLockName, platform::OpenAccess::ReadWrite);
        if (lock) {
            auto free = lock->try_lock_exclusive();
            if (free && *free) remove_temp_store(temp);
            continue;
        }
        if (lock.error().kind != IoError::Kind::NotFound) continue;
        // "<name>.tmp.<pid>.…": the maker's process id.
        const std::string suffix = temp.filename().string().substr(dir.filename().string().size() + 5);
        const long pid = std::strtol(suffix.c_str(), nullptr, 10);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) remove_temp_store(temp);
    }
}

// Renames the directory `from` to `to` only if nothing is at `to`: a plain
// rename would silently replace an empty directory there.
int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return errno;
    // File systems without RENAME_NOREPLACE: check first, narrower but
    // still refusing whatever is already there.
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::string EnrollmentStorageError::display() const {
    switch (kind) {
        case Kind::SecurityValidationFailed: return "enrollment storage security validation failed";
        case Kind::DirectoryAlreadyExists: return "enrollment storage directory already exists";
        case Kind::AlreadyOwned: return "enrollment storage is already owned";
        case Kind::Io: return "enrollment storage I/O: " + io.display();
        case Kind::SnapshotTooLarge: return "enrollment snapshot exceeds its size limit";
        case Kind::DurabilityUncertain:
            return "enrollment storage durability uncertain; close and reopen before use";
    }
    return {};
}

Result<platform::File, EnrollmentStorageError> open_trusted_regular_file(const fs::path& path,
                                                                         platform::OpenAccess access) {
    auto opened = platform::open_regular_nofollow(path, access);
    if (!opened) {
        if (opened.error().kind == IoError::Kind::InvalidInput) return Err(security());
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) return Err(security());
        return Err(EnrollmentStorageError::from_io(std::move(opened.error())));
    }
    platform::File file = std::move(*opened);
    if (!check_handle_secret_acl(file.fd(), path)) return Err(security());
    auto st = file.status();
    if (!st) return Err(EnrollmentStorageError::from_io(std::move(st.error())));
    if (st->st_nlink != 1) return Err(security());
    return file;
}

Result<platform::File, EnrollmentStorageError> lock_enrollment_storage(const fs::path& dir) {
    // A write lock needs a descriptor open for writing.
    platform::File lock = ZOR_TRY(open_trusted_regular_file(dir / kEnrollmentLockName, platform::OpenAccess::ReadWrite));
    auto locked = lock.try_lock_exclusive();
    if (!locked) return Err(EnrollmentStorageError::from_io(std::move(locked.error())));
    if (!*locked) return Err(EnrollmentStorageError::of(Kind::AlreadyOwned));
    return lock;
}

Result<EnrollmentStorage, EnrollmentStorageError> open_enrollment_storage(const fs::path& dir) {
    std::error_code ec;
    fs::path abs = fs::absolute(dir, ec);
    if (ec) return Err(io_errno(ec.value()));
    abs = abs.lexically_normal();
    if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
    if (!ensure_authority_dir(abs)) return Err(security());
    platform::File lock = ZOR_TRY(lock_enrollment_storage(abs));
    // This process is now the store's one writer: a replacement's temporary
    // file still here was left by a writer that died.
    (void)platform::remove_stale_temp_files(abs / kEnrollmentSnapshotName);
    remove_stale_temp_stores(abs);
    return EnrollmentStorage(std::move(abs), std::move(lock));
}

Result<EnrollmentStorage, EnrollmentStorageError> create_enrollment_storage(const fs::path& dir,
                                                                            std::span<const uint8_t> first_snapshot) {
    if (first_snapshot.size() > kEnrollmentSnapshotLimit) {
        return Err(EnrollmentStorageError::of(Kind::SnapshotTooLarge));
    }
    // Nothing is made under an ancestor that someone else controls. mkdir is
    // exclusive, so the temporary directory is ours alone; it is then
    // checked like any authority directory.
    if (!check_authority_dir_ancestors(dir)) return Err(security());
    remove_stale_temp_stores(dir);
    const fs::path temp = platform::temp_sibling_path(dir);
    if (::mkdir(temp.c_str(), 0700) != 0) return Err(io_errno(errno));
    auto built = [&]() -> Result<EnrollmentStorage, EnrollmentStorageError> {
        if (!ensure_authority_dir(temp)) return Err(security());
        {
            auto lock_file = platform::create_new_file(temp / kEnrollmentLockName, 0600);
            if (!lock_file) return Err(EnrollmentStorageError::from_io(std::move(lock_file.error())));
            auto done = lock_file->sync();
            if (done) done = lock_file->close();
            if (!done) return Err(EnrollmentStorageError::from_io(std::move(done.error())));
        }
        platform::File lock = ZOR_TRY(lock_enrollment_storage(temp));
        EnrollmentStorage storage(temp, std::move(lock));
        // Publishing the snapshot also fsyncs the temporary directory, which
        // makes the lock file's entry durable with it.
        ZOR_TRY(replace_enrollment_snapshot(storage, first_snapshot));
        if (const int err = rename_no_replace(temp, dir); err != 0) {
            if (err == EEXIST || err == ENOTEMPTY) return Err(EnrollmentStorageError::of(Kind::DirectoryAlreadyExists));
            return Err(io_errno(err));
        }
        storage.dir_ = dir;
        return storage;
    }();
    if (!built) {
        remove_temp_store(temp);
        return built;
    }
    // The store is in place whatever happens now; a failed fsync of the
    // parent only means its name may not survive a crash. Reported, so the
    // caller does not build on a store it cannot rely on; opening again
    // finds the complete store.
    const fs::path parent = dir.has_parent_path() ? dir.parent_path() : fs::path(".");
    if (auto synced = platform::fsync_dir(parent); !synced) {
        return Err(EnrollmentStorageError::from_io(std::move(synced.error())));
    }
    return built;
}

Result<std::vector<uint8_t>, EnrollmentStorageError> read_enrollment_snapshot(EnrollmentStorage& storage) {
    if (storage.poisoned_) return Err(EnrollmentStorageError::of(Kind::DurabilityUncertain));
    platform::File file =
        ZOR_TRY(open_trusted_regular_file(storage.dir_ / kEnrollmentSnapshotName, platform::OpenAccess::Read));
    auto st = file.status();
    if (!st) return Err(EnrollmentStorageError::from_io(std::move(st.error())));
    if (static_cast<uint64_t>(st->st_size) > kEnrollmentSnapshotLimit) {
        return Err(EnrollmentStorageError::of(Kind::SnapshotTooLarge));
    }
    auto bytes = file.read_to_end(kEnrollmentSnapshotLimit + 1);
    if (!bytes) return Err(EnrollmentStorageError::from_io(std::move(bytes.error())));
    if (bytes->size() > kEnrollmentSnapshotLimit) return Err(EnrollmentStorageError::of(Kind::SnapshotTooLarge));
    return std::move(*bytes);
}

Result<void, EnrollmentStorageError> replace_enrollment_snapshot(EnrollmentStorage& storage,
                                                                 std::span<const uint8_t> bytes) {
    if (storage.poisoned_) return Err(EnrollmentStorageError::of(Kind::DurabilityUncertain));
    if (bytes.size() > kEnrollmentSnapshotLimit) return Err(EnrollmentStorageError::of(Kind::SnapshotTooLarge));
    if (!ensure_authority_dir(storage.dir_)) return Err(security());

    const fs::path target = storage.dir_ / kEnrollmentSnapshotName;
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0) {
        ZOR_TRY(open_trusted_regular_file(target, platform::OpenAccess::Read));
    } else if (errno != ENOENT) {
        return Err(io_errno(errno));
    }

    auto replaced = platform::replace_file_atomic(target, bytes);
    if (replaced) return {};
    if (!replaced.error().published) {
        // The cause is not passed on: the caller only needs to know that the
        // old snapshot is still the published one.
        return Err(EnrollmentStorageError::from_io(IoError::other("snapshot replacement failed before publication")));
    }
    storage.poisoned_ = true;
    return Err(EnrollmentStorageError::of(Kind::DurabilityUncertain));
}

}  // namespace zor::mesh
