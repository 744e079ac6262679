#include "mesh/authority/authority_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/files.h"

namespace zor::mesh {

namespace fs = std::filesystem;

namespace {

bool trusted_owner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

std::string principal(uid_t uid) { return "uid " + std::to_string(uid); }

std::string mode_text(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

std::string os_text(int err) { return IoError::from_errno(err).display(); }

// "a/b/" and "a/b" name the same directory; the checks want the last
// component to be the directory itself.
fs::path normalised(const fs::path& dir) {
    fs::path p = dir.lexically_normal();
    if (!p.has_filename() && p.has_parent_path() && p.has_relative_path()) p = p.parent_path();
    return p;
}

// The trusted directory must be owner-only; group/other access of any kind
// is removed by setting exactly 0700 (no setgid or sticky bit either).
constexpr mode_t kOwnerOnlyDir = 0700;

}  // namespace

Result<void, NodeAuthorityError> validate_authority_dir_mode(const struct stat& st, const fs::path& dir,
                                                             bool require_owner_only) {
    if (!trusted_owner(st.st_uid)) {
        return Err(NodeAuthorityError::untrusted(
            dir.string(), "authority directory is owned by untrusted principal " + principal(st.st_uid) +
                              " \u2014 the owner can change the directory's mode at any time, so a restrictive "
                              "mode is not sufficient. Only the current user and root are trusted owners"));
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        const std::string who = (st.st_mode & S_IWOTH) ? "every user" : "its group (gid " + std::to_string(st.st_gid) + ")";
        return Err(NodeAuthorityError::untrusted(
            dir.string(), "authority directory grants write access to " + who + " (mode " + mode_text(st.st_mode) +
                              ") \u2014 only the owner and root are trusted"));
    }
    if (require_owner_only && (st.st_mode & 077)) {
        return Err(NodeAuthorityError::untrusted(
            dir.string(), "authority directory is not owner-only (mode " + mode_text(st.st_mode) +
                              "), so other users can read or search the authority state inside it"));
    }
    return {};
}

Result<void, NodeAuthorityError> check_authority_dir_ancestors(const fs::path& dir_in) {
    const fs::path dir = normalised(dir_in);
    // The nearest ancestor that exists (links followed).
    fs::path nearest;
    for (fs::path p = dir;;) {
        if (!p.has_relative_path() || p.parent_path() == p) return {};
        p = p.parent_path();
        if (p.empty()) return {};
        struct stat st;
        if (::stat(p.c_str(), &st) == 0) {
            nearest = p;
            break;
        }
    }
    std::error_code ec;
    const fs::path canonical = fs::canonical(nearest, ec);
    if (ec) {
        return Err(NodeAuthorityError::io(dir_in.string(), "authority directory ancestor: " + os_text(ec.value())));
    }
    for (fs::path k = canonical; k.has_relative_path(); k = k.parent_path()) {
        struct stat st;
        if (::lstat(k.c_str(), &st) != 0) continue;
        if (!trusted_owner(st.st_uid)) {
            return Err(NodeAuthorityError::untrusted(
                dir_in.string(), "ancestor " + k.string() + " is owned by untrusted principal " + principal(st.st_uid) +
                                     " \u2014 that owner can change the component's mode and remove or replace the "
                                     "authority directory's entry through it, whatever the authority directory's "
                                     "own mode says"));
        }
    }
    return {};
}

Result<void, NodeAuthorityError> ensure_authority_dir(const fs::path& dir_in) {
    const fs::path dir = normalised(dir_in);
    const std::string shown = dir_in.string();
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return Err(NodeAuthorityError::io(shown, os_text(errno)));
        ZOR_TRY(check_authority_dir_ancestors(dir_in));
        // The missing levels, innermost first.
        std::vector<fs::path> missing;
        for (fs::path c = dir;;) {
            struct stat probe;
            if (::stat(c.c_str(), &probe) == 0) break;
            const fs::path parent = c.parent_path();
            if (parent.empty() || parent == c) break;
            missing.push_back(c);
            c = parent;
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            if (::mkdir(it->c_str(), kOwnerOnlyDir) != 0) return Err(NodeAuthorityError::io(shown, os_text(errno)));
        }
        return check_authority_dir_ancestors(dir_in);
    }

    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
        return Err(NodeAuthorityError::untrusted(shown, "path exists but is not a directory"));
    }
    ZOR_TRY(check_authority_dir_ancestors(dir_in));

    // The mode is read and changed through a no-follow handle, so a swap of
    // the entry after the lstat above cannot redirect the change.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
            return Err(NodeAuthorityError::untrusted(shown, "path exists but is not a directory"));
        }
        return Err(NodeAuthorityError::io(shown, "read authority directory owner and mode: " + os_text(errno)));
    }
    platform::File handle(fd);
    if (::fstat(fd, &st) != 0) {
        return Err(NodeAuthorityError::io(shown, "read authority directory owner and mode: " + os_text(errno)));
    }
    if ((st.st_mode & 077) == 0) return validate_authority_dir_mode(st, dir_in, true);

    ZOR_TRY(validate_authority_dir_mode(st, dir_in, false));
    if (::fchmod(fd, kOwnerOnlyDir) != 0) {
        return Err(NodeAuthorityError::io(shown, "narrow the authority directory to owner-only 0700: " + os_text(errno)));
    }
    if (::fstat(fd, &st) != 0) {
        return Err(NodeAuthorityError::io(shown, "re-read authority directory mode after narrowing: " + os_text(errno)));
    }
    return validate_authority_dir_mode(st, dir_in, true);
}

bool authority_dir_is_trusted(const fs::path& dir) { return ensure_authority_dir(dir).has_value(); }

Result<void, NodeAuthorityError> check_handle_secret_acl(int fd, const fs::path& path) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        return Err(NodeAuthorityError::io(path.string(),
                                          "read audience key owner and mode (open handle): " + os_text(errno)));
    }
    if (!trusted_owner(st.st_uid)) {
        return Err(NodeAuthorityError::permissive(
            path.string(), "owned by untrusted principal " + principal(st.st_uid) +
                               " \u2014 the owner can change the file's mode and re-grant itself read access at "
                               "any time"));
    }
    if (st.st_mode & 077) return Err(NodeAuthorityError::permissive_mode(path.string(), st.st_mode & 0777));
    return {};
}

}  // namespace zor::mesh
