#pragma once
// The trusted local boundary around node-authority state.
//
// A directory that holds authority state is trusted when it is a real
// directory (not a symlink), owned by the effective user or root, writable
// by nobody else (no group/other write bit), and owner-only (mode without
// any group/other bit) once checked. Every existing ancestor, up to but not
// including "/", must also be owned by the effective user or root: the owner
// of an ancestor can change its mode and then remove or replace the
// directory's entry whatever the directory's own mode says.
//
// Every call here is synchronous, blocking file-system work; nothing is
// cached between calls. Callers pass absolute, lexically normal paths.

#include <sys/stat.h>

#include <filesystem>

#include "base/error.h"
#include "mesh/authority/error.h"

namespace zor::mesh {

// Validates, creates or narrows the directory at `dir`.
// - Missing: checks the ancestors, creates every missing level with mode
//   0700 (outermost first; levels made before a failure stay), and checks the
//   ancestors again. A directory that appears between the check and the
//   mkdir is an Io error ("File exists").
// - Present: refuses anything but a real directory ("path exists but is not
//   a directory"), checks the ancestors, then the owner and write bits; a
//   trusted directory that still grants group/other read or search access is
//   narrowed to 0700 and checked again. A finding never changes the disk.
Result<void, NodeAuthorityError> ensure_authority_dir(const std::filesystem::path& dir);

// ensure_authority_dir() as a yes/no answer (it creates a missing directory
// the same way); the error is discarded.
bool authority_dir_is_trusted(const std::filesystem::path& dir);

// The ancestor-owner rule alone, from the nearest existing ancestor of `dir`
// (resolved to its canonical path) up to, not including, "/". `dir` itself is
// never examined; an ancestor whose status cannot be read is skipped.
Result<void, NodeAuthorityError> check_authority_dir_ancestors(const std::filesystem::path& dir);

// The directory rules on a status read from an open handle: owner and write
// bits; with `require_owner_only` also no group/other bit at all. `dir` is
// only used for the error.
Result<void, NodeAuthorityError> validate_authority_dir_mode(const struct stat& st, const std::filesystem::path& dir,
                                                             bool require_owner_only);

// The secret-file rule on an open file: owned by the effective user or
// root (else PermissiveAcl naming the owner), and no group/other permission
// bit, mode 0600 or narrower (else PermissiveMode with the permission bits).
// A failure to read the status is Io. `path` is only used for the error.
Result<void, NodeAuthorityError> check_handle_secret_acl(int fd, const std::filesystem::path& path);

}  // namespace zor::mesh
