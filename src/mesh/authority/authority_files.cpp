#include "mesh/authority/authority_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "crypto/blake3.h"
#include "crypto/secret.h"
#include "mesh/authority/authority_dir.h"

namespace zor::mesh {
namespace {

IoError refusal(const char* text) { return IoError{IoError::Kind::InvalidInput, 0, text}; }

Result<platform::File, IoError> open_regular(const std::filesystem::path& path, int flags, const char* symlink_text,
                                             const char* non_regular_text) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // O_NOFOLLOW on a final symlink fails with ELOOP.
        if (errno == ELOOP) return Err(refusal(symlink_text));
        return Err(IoError::from_errno(errno));
    }
    platform::File file(fd);
    auto st = file.status();
    if (!st) return Err(st.error());
    if (!S_ISREG(st->st_mode)) return Err(refusal(non_regular_text));
    return file;
}

// Wipes a stack buffer however the read ends.
struct Wiped {
    std::array<std::uint8_t, kAudienceSecretFileLen + 1> bytes{};
    ~Wiped() { crypto::wipe(bytes.data(), bytes.size()); }
};

// Reads up to `want` bytes, resuming after short reads and EINTR; the count
// read, or the errno of a failed read.
Result<std::size_t, int> read_some(int fd, std::uint8_t* out, std::size_t want) {
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::read(fd, out + got, want - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

}  // namespace

Result<platform::File, IoError> open_authority_file(const std::filesystem::path& path) {
    return open_regular(path, O_RDONLY, kAuthorityFileSymlinkText, kAuthorityFileNonRegularText);
}

Result<platform::File, IoError> open_state_inode(const std::filesystem::path& path, platform::OpenAccess access,
                                                 bool create) {
    int flags = access == platform::OpenAccess::Read ? O_RDONLY : O_RDWR;
    if (create) flags |= O_CREAT;
    return open_regular(path, flags, kStateInodeSymlinkText, kStateInodeNonRegularText);
}

Result<AudienceRecord, NodeAuthorityError> read_audience_secret(const std::filesystem::path& path) {
    const std::string p = path.string();
    auto file = open_authority_file(path);
    if (!file) return Err(NodeAuthorityError::io(p, "open audience secret: " + file.error().display()));
    if (auto ok = check_handle_secret_acl(file->fd(), path); !ok) return Err(ok.error());
    Wiped buf;
    auto got = read_some(file->fd(), buf.bytes.data(), kAudienceSecretFileLen);
    if (!got || *got < kAudienceSecretFileLen) {
        const std::string why = got ? "unexpected end of file" : IoError::from_errno(got.error()).display();
        return Err(NodeAuthorityError::io(
            p, "audience secret is shorter than " + std::to_string(kAudienceSecretFileLen) + " bytes: " + why));
    }
    auto extra = read_some(file->fd(), buf.bytes.data() + kAudienceSecretFileLen, 1);
    if (!extra)
        return Err(NodeAuthorityError::io(
            p, "audience secret trailing-byte probe: " + IoError::from_errno(extra.error()).display()));
    if (*extra != 0)
        return Err(NodeAuthorityError::of(NodeAuthorityError::Kind::Corrupt, p,
                                          "audience secret has trailing bytes after " +
                                              std::to_string(kAudienceSecretFileLen)));
    bool zero_grant = true;
    for (std::size_t i = 1; i < 33; ++i) zero_grant = zero_grant && buf.bytes[i] == 0;
    if (buf.bytes[0] != 1 || zero_grant)
        return Err(NodeAuthorityError::of(NodeAuthorityError::Kind::Corrupt, p, "audience secret failed to decode"));
    AudienceRecord record;
    record.assign(std::span<const std::uint8_t>(buf.bytes.data() + 1, 96));
    return record;
}

std::array<std::uint8_t, 32> audience_commitment(std::span<const std::uint8_t, 32> secret) {
    const auto k = crypto::blake3_derive_key("dvh-nlt-pkmejkxr-mtgyyi-y8", secret);
    std::array<std::uint8_t, 32> out;
    std::copy(k.data(), k.data() + 32, out.begin());
    return out;
}

bool audience_matches_grant(const AudienceRecord& record, const identity::OrgCapabilityGrant& grant) {
    const auto r = record.span();
    if (!std::equal(r.begin(), r.begin() + 32, grant.grant_id.begin())) return false;
    if (!grant.discovery_binding) return false;
    const auto& binding = *grant.discovery_binding;
    if (!std::equal(r.begin() + 32, r.begin() + 64, binding.begin())) return false;
    const auto commitment = audience_commitment(r.subspan<64, 32>());
    return crypto::constant_time_equal(std::span<const std::uint8_t>(commitment),
                                       std::span<const std::uint8_t>(binding.data() + 32, 32));
}

Result<LockedSidecar, RevocationStateError> lock_sidecar(const std::filesystem::path& path) {
    const std::string p = path.string();
    auto file = open_state_inode(path, platform::OpenAccess::ReadWrite, true);
    if (!file) return Err(RevocationStateError::io(p, "state lock: " + file.error().display()));
    struct flock lk;
    std::memset(&lk, 0, sizeof lk);
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    lk.l_start = 0;
    lk.l_len = 0;  // to the end of the file, however it grows
    while (::fcntl(file->fd(), F_OFD_SETLKW, &lk) != 0) {
        if (errno == EINTR) continue;
        return Err(RevocationStateError::io(p, "state lock: " + IoError::from_errno(errno).display()));
    }
    auto st = file->status();
    if (!st) return Err(RevocationStateError::io(p, "state lock: " + st.error().display()));
    if (st->st_nlink != 1)
        return Err(RevocationStateError::io(
            p, "state lock: refusing .lock sidecar with " + std::to_string(st->st_nlink) +
                   " hard links (expected 1) \u2014 a hard-linked sidecar would alias two backing paths"));
    LockedSidecar out{std::move(*file), SidecarIdentity{st->st_dev, st->st_ino}};
    return out;
}

}  // namespace zor::mesh
