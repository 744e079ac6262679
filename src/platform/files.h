// Files the way the system keeps them: new files are created exclusively and
// without following symlinks, replaced atomically (write a sibling, fsync,
// rename, fsync the directory), and private state lives in owner-only
// directories (0700) and files (0600).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/error.h"

namespace zor::platform {

// An owned file descriptor; closed on destruction (errors ignored there: call
// close() to see them).
class File {
 public:
  File() = default;
  explicit File(int fd) noexcept : fd_(fd) {}
  File(File&& o) noexcept : fd_(o.release()) {}
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const noexcept { return fd_; }
  bool is_open() const noexcept { return fd_ >= 0; }
  // Gives up ownership; returns -1 when not open.
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Writes every byte, resuming after short writes and EINTR.
  Result<void, IoError> write_all(std::span<const uint8_t> data);
  // fsync: data and metadata reach the disk.
  Result<void, IoError> sync();
  // Closes and reports the close error; the descriptor is gone either way.
  Result<void, IoError> close();

 private:
  int fd_ = -1;
};

// Creates `path`, which must not exist (AlreadyExists) and is never followed
// if it is a symlink, write-only, with `mode` (less the umask).
Result<File, IoError> create_new_file(const std::filesystem::path& path, mode_t mode = 0600);

// Replaces `path` with `data` so that a reader or a crash sees either the old
// content or the new, never a mix: writes a new sibling file (mode 0600),
// fsyncs it, renames it over `path`, then fsyncs the directory. On failure
// the sibling is removed and `path` is unchanged. A missing directory is
// NotFound.
Result<void, IoError> write_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> data);

// The whole content of `path`; NotFound when it does not exist.
Result<std::vector<uint8_t>, IoError> read_file(const std::filesystem::path& path);

// fsync of a directory, making renames and creations in it durable.
Result<void, IoError> fsync_dir(const std::filesystem::path& dir);

void remove_file_ignoring_errors(const std::filesystem::path& path) noexcept;

// Makes `dir` an owner-only directory: creates it (and missing parents) with
// mode 0700, or narrows an existing one to 0700. Refuses a symlink in the
// last component (the ELOOP error of a no-follow open), a non-directory
// (ENOTDIR) and a directory owned by another user (PermissionDenied).
Result<void, IoError> ensure_dir_owner_only(const std::filesystem::path& dir);

}  // namespace zor::platform
