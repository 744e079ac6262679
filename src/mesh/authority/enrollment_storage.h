#pragma once
// A small durable store in one trusted directory: a lock file that makes one
// owner of the directory at a time, and one snapshot file that always holds
// the store's whole current contents as opaque bytes, replaced atomically on
// every change.
//
// Directory layout:
//   enrollment.lock      empty; exists only to be locked
//   enrollment.snapshot  the caller's bytes, at most kEnrollmentSnapshotLimit
//   enrollment.snapshot.tmp.<pid>.<seq>.<hex>  a replacement in progress
// Both files must be regular files with exactly one link, owned by the
// effective user or root, without group/other permission bits; the directory
// must pass ensure_authority_dir().
//
// The lock is an open-file-description lock (fcntl F_OFD_SETLK) on
// "enrollment.lock": a second owner is refused at once, from another process
// or from another handle in this one, and closing the handle releases it.
//
// Everything here blocks the calling thread. An EnrollmentStorage is used by
// one caller at a time.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/files.h"

namespace zor::mesh {

// The snapshot's size limit in bytes, in both directions: exactly this many
// are accepted, one more is refused.
inline constexpr std::size_t kEnrollmentSnapshotLimit = 67'108'864;

inline constexpr const char* kEnrollmentLockName = "enrollment.lock";
inline constexpr const char* kEnrollmentSnapshotName = "enrollment.snapshot";

struct EnrollmentStorageError {
    enum class Kind {
        SecurityValidationFailed,  // any finding; its detail is deliberately dropped
        DirectoryAlreadyExists,    // only from create_enrollment_storage()
        AlreadyOwned,
        Io,
        SnapshotTooLarge,
        DurabilityUncertain,
    };

    Kind kind = Kind::Io;
    IoError io;  // set for Io only

    static EnrollmentStorageError of(Kind k) { return {k, {}}; }
    static EnrollmentStorageError from_io(IoError e) { return {Kind::Io, std::move(e)}; }

    std::string display() const;
};

class EnrollmentStorage {
public:
    // Takes over `lock`, the locked handle of the directory's lock file.
    EnrollmentStorage(std::filesystem::path dir, platform::File lock) noexcept
        : dir_(std::move(dir)), lock_(std::move(lock)) {}
    EnrollmentStorage(EnrollmentStorage&&) noexcept = default;
    EnrollmentStorage& operator=(EnrollmentStorage&&) noexcept = default;

    const std::filesystem::path& dir() const { return dir_; }
    // Set once a replacement was published without confirmed durability;
    // it never clears: every later read or replacement fails with
    // DurabilityUncertain until the storage is dropped and opened again.
    bool poisoned() const { return poisoned_; }

private:
    friend Result<std::vector<uint8_t>, EnrollmentStorageError> read_enrollment_snapshot(EnrollmentStorage&);
    friend Result<void, EnrollmentStorageError> replace_enrollment_snapshot(EnrollmentStorage&,
                                                                          std::span<const uint8_t>);
    friend Result<EnrollmentStorage, EnrollmentStorageError> create_enrollment_storage(const std::filesystem::path&,
                                                                                       std::span<const uint8_t>);

    std::filesystem::path dir_;  // absolute
    platform::File lock_;        // holds the lock while open
    bool poisoned_ = false;
};

// Opens an existing regular file for the storage: no-follow, regular, one
// link, the secret-file owner and mode rule. Symlinks, directories, other
// non-regular files, second links and permissive modes are
// SecurityValidationFailed; a missing file and other open failures are Io.
Result<platform::File, EnrollmentStorageError> open_trusted_regular_file(const std::filesystem::path& path,
                                                                         platform::OpenAccess access);

// The locked handle of `dir`/enrollment.lock. A missing lock file is Io
// (NotFound); a lock held by any other handle is AlreadyOwned.
Result<platform::File, EnrollmentStorageError> lock_enrollment_storage(const std::filesystem::path& dir);

// Opens the storage in an existing directory: makes `dir` absolute, checks
// it with ensure_authority_dir() (a finding is SecurityValidationFailed) and
// takes the lock. The snapshot is not read.
Result<EnrollmentStorage, EnrollmentStorageError> open_enrollment_storage(const std::filesystem::path& dir);

// Creates the storage at `dir` (absolute, lexically normal, nothing there
// yet, parent an existing directory) with `first_snapshot` as its content,
// and returns it locked. The directory is built under a temp_sibling_path()
// name (lock file and first snapshot inside, all fsynced) and renamed into
// place without replacing anything, then the parent is fsynced: a crash
// leaves either no store or a complete one, never a directory that can no
// longer be opened. Something appearing at `dir` meanwhile is
// DirectoryAlreadyExists. A leftover temporary directory is not cleaned up.
Result<EnrollmentStorage, EnrollmentStorageError> create_enrollment_storage(const std::filesystem::path& dir,
                                                                            std::span<const uint8_t> first_snapshot);

// The snapshot's bytes. Missing snapshot: Io (NotFound). A file above the
// limit is refused from its size before reading, and a file that grows
// while read is refused after at most limit + 1 bytes.
Result<std::vector<uint8_t>, EnrollmentStorageError> read_enrollment_snapshot(EnrollmentStorage& storage);

// Replaces the snapshot whole. The size is checked before the disk is
// touched; the directory is re-validated (and possibly narrowed) every time;
// an existing snapshot must pass open_trusted_regular_file(), so a snapshot
// that became a link or gained a second link is never replaced. A failure
// before publication leaves the old snapshot and is Io "snapshot replacement
// failed before publication"; a failure after the rename poisons the
// storage and is DurabilityUncertain.
Result<void, EnrollmentStorageError> replace_enrollment_snapshot(EnrollmentStorage& storage,
                                                                 std::span<const uint8_t> bytes);

}  // namespace zor::mesh
