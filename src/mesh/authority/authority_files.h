#pragma once
// The openers and readers of node-authority files on Linux.
//
// Every authority, state and sidecar file is opened with O_NOFOLLOW (a final
// symlink is refused, never followed) and O_NONBLOCK (a FIFO or device opens
// at once instead of waiting for a writer, and is then refused), and must be
// a regular file by fstat of the open handle: the check and the use are the
// same inode. Everything here blocks the calling thread; async callers run
// it on the blocking pool.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>

#include "base/error.h"
#include "crypto/secret.h"
#include "identity/org.h"
#include "mesh/authority/error.h"
#include "platform/files.h"

namespace zor::mesh {

// The two refusal texts of each opener, as IoError messages (InvalidInput).
inline constexpr const char* kAuthorityFileSymlinkText = "refusing symlink: authority files must be regular files";
inline constexpr const char* kAuthorityFileNonRegularText =
    "refusing non-regular file: authority files must be regular files";
inline constexpr const char* kStateInodeSymlinkText = "refusing symlink: inodes must be regular files";
inline constexpr const char* kStateInodeNonRegularText = "refusing non-regular file: inodes must be regular files";

// Opens an existing file for reading. A missing file is NotFound; a symlink
// or anything but a regular file is refused with the texts above.
Result<platform::File, IoError> open_authority_file(const std::filesystem::path& path);

// The same refusals for a file that may not exist yet: `create` makes it
// with mode 0600 when absent. Used for the revocation store's ".lock"
// sidecar.
Result<platform::File, IoError> open_state_inode(const std::filesystem::path& path, platform::OpenAccess access,
                                                 bool create);

// A grant audience secret file, 97 bytes: version 1, grant id (not all
// zero), binding id, secret. The record is the 96 bytes after the version.
inline constexpr std::size_t kAudienceSecretFileLen = 97;
using AudienceRecord = crypto::Secret<96>;

// Opens, checks the handle with check_handle_secret_acl (owner and mode), reads exactly 97 bytes and
// probes for a 98th; every failure names `path`. The read buffer is wiped
// on every path.
Result<AudienceRecord, NodeAuthorityError> read_audience_secret(const std::filesystem::path& path);

// The audience commitment of a 32-byte secret: BLAKE3 derive-key with the
// context "dvh-nlt-pkmejkxr-mtgyyi-y8".
std::array<std::uint8_t, 32> audience_commitment(std::span<const std::uint8_t, 32> secret);

// The record's grant id is the grant's, the grant has a discovery binding,
// the binding's id is the record's and the binding's commitment is the
// record secret's commitment; checked in that order.
bool audience_matches_grant(const AudienceRecord& record, const identity::OrgCapabilityGrant& grant);

// Where a ".lock" sidecar lives on disk: the identity a store path is bound
// to for the life of its store.
struct SidecarIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const SidecarIdentity&, const SidecarIdentity&) = default;
};

struct LockedSidecar {
    platform::File file;  // holds the lock until closed
    SidecarIdentity identity;
};

// Opens (creating when absent) the sidecar at `path` through
// open_state_inode, takes an exclusive open-file-description lock over the
// whole file, waiting for it (F_OFD_SETLKW), then requires exactly one hard
// link and reads the identity, both from fstat of the locked handle. Every
// failure is an Io detail beginning "state lock: ".
Result<LockedSidecar, RevocationStateError> lock_sidecar(const std::filesystem::path& path);

}  // namespace zor::mesh
