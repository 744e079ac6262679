// Files the way the system keeps them: new files are created exclusively and
// without following symlinks, replaced atomically (write a sibling, fsync,
// rename, fsync the directory), and private state lives in owner-only
// directories (0700) and files (0600).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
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
  // Reads from the current offset until end of file, but never more than
  // `max_bytes`: a caller that must refuse an oversized file asks for one
  // byte past its limit and checks the size. Memory grows with what was
  // actually read, never with a size the file claims.
  Result<std::vector<uint8_t>, IoError> read_to_end(size_t max_bytes);
  // fstat of the open file.
  Result<struct stat, IoError> status() const;
  // Takes an exclusive lock over the whole file, held by this open file
  // description (fcntl F_OFD_SETLK) until it is closed. Never waits: false
  // when another description holds a conflicting lock, whether it belongs
  // to another process or to another descriptor opened in this one. The
  // file must be open for writing.
  Result<bool, IoError> try_lock_exclusive();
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

enum class OpenAccess { Read, ReadWrite };

// Opens an existing regular file without following a final symlink. A
// symlink is refused with the InvalidInput error "refusing symlink: inodes
// must be regular files"; a directory, FIFO, device or socket with the
// InvalidInput error "refusing non-regular file: inodes must be regular
// files". The open never blocks on a FIFO.
Result<File, IoError> open_regular_nofollow(const std::filesystem::path& path, OpenAccess access);

// Opens `relative` for reading below the directory `dir_fd` in one walk of
// the name, following symlinks only while they stay below it (openat2 with
// RESOLVE_BENEATH and no /proc links). Never blocks on a FIFO (O_NONBLOCK,
// which changes nothing for a regular file). The errno when it cannot: ENOENT and
// ENOTDIR for a missing name, EXDEV for a name that would leave the
// directory or a symlink holding an absolute path, ENOSYS on a kernel
// without openat2.
Result<File, int> open_beneath(int dir_fd, const char* relative);

// A fresh name beside `target` for a file or directory being built before
// it is renamed into place: the target's path followed by
// ".tmp.<pid>.<sequence>.<16 hex digits>", where the sequence is a
// process-wide counter and the digits are 8 random bytes. Such names never
// match a target's own name, so a leftover from a crash is harmless.
std::filesystem::path temp_sibling_path(const std::filesystem::path& target);

// The entries beside `target` named as temp_sibling_path() names them for
// it (files or directories, whoever made them), in name order; nothing when
// the directory cannot be read.
std::vector<std::filesystem::path> temp_siblings(const std::filesystem::path& target);

// Removes the regular files among temp_siblings(target): the leftovers of
// replacements whose writer died before the rename. Only for a caller that
// holds the lock making it the target's one writer (no live replacement of
// another can then be under way). Returns how many were removed.
size_t remove_stale_temp_files(const std::filesystem::path& target);

// The failure of replace_file_atomic. `published` tells whether the new
// content had already been renamed over the target when the step failed
// (only the directory fsync comes after the rename): then readers may see
// the new content but a crash may still bring back the old.
struct ReplaceError {
  bool published = false;
  IoError error;
};

// Replaces `path` with `data` through a temp_sibling_path() file (mode
// 0600, created exclusively, at most 4 fresh names when one is taken):
// written, fsynced, closed, renamed over `path`, then the directory is
// fsynced. Before publication every failure removes the temporary file and
// leaves `path` unchanged. A missing directory is NotFound.
Result<void, ReplaceError> replace_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> data);

// What write_file_atomically achieved: the new content is in place and
// durable, or in place but its directory entry may not survive a crash (the
// directory fsync after the rename failed).
enum class AtomicWrite { Published, DurabilityUncertain };

// The crash-safe replacement of a small file that every store uses: creates
// the parent directory and its missing ancestors, then replace_file_atomic().
// A failure before publication is returned as its text ("temp-name entropy
// unavailable: ...", "could not create a fresh temp file after 4 attempts",
// or the operating system's text); the target is then unchanged and no
// temporary file is left.
Result<AtomicWrite, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::span<const uint8_t> data);

// Replaces `path` with `data` so that a reader or a crash sees either the old
// content or the new, never a mix: replace_file_atomic() when the caller
// need not tell a failure after publication from one before it.
Result<void, IoError> write_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> data);

// The whole content of `path`; NotFound when it does not exist.
Result<std::vector<uint8_t>, IoError> read_file(const std::filesystem::path& path);

// fsync of a directory, making renames and creations in it durable.
Result<void, IoError> fsync_dir(const std::filesystem::path& dir);

// fdatasync of every descriptor, issued together (all but the last on a
// small process-wide set of helper threads, the last on the calling thread)
// so the file system can commit them at once instead of one after another.
// Returns when every one has finished: the errno of the first failure in
// the given order, or 0.
int fdatasync_together(std::span<const int> fds);

void remove_file_ignoring_errors(const std::filesystem::path& path) noexcept;

// Makes `dir` an owner-only directory: creates it (and missing parents) with
// mode 0700, or narrows an existing one to 0700. Refuses a symlink in the
// last component (the ELOOP error of a no-follow open), a non-directory
// (ENOTDIR) and a directory owned by another user (PermissionDenied).
Result<void, IoError> ensure_dir_owner_only(const std::filesystem::path& dir);

}  // namespace zor::platform
