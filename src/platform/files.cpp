#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/random.h"

namespace zor::platform {

namespace {

IoError last_error() { return IoError::from_errno(errno); }

}  // namespace

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void, IoError> File::write_all(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(last_error());
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<void, IoError> File::sync() {
  if (::fsync(fd_) != 0) return Err(last_error());
  return {};
}

Result<void, IoError> File::close() {
  const int fd = release();
  // Linux releases the descriptor even when close fails (EINTR included), so
  // it is never retried.
  if (::close(fd) != 0) return Err(last_error());
  return {};
}

Result<File, IoError> create_new_file(const std::filesystem::path& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Err(last_error());
  return File(fd);
}

Result<void, IoError> write_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> data) {
  if (!path.has_filename()) return Err(IoError::from_errno(EISDIR));
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".tmp-%016llx", static_cast<unsigned long long>(random_u64()));
  const std::filesystem::path temp = dir / ("." + path.filename().string() + suffix);

  auto file = create_new_file(temp, 0600);
  if (!file) return Err(file.error());
  auto written = [&]() -> Result<void, IoError> {
    ZOR_TRY(file->write_all(data));
    ZOR_TRY(file->sync());
    ZOR_TRY(file->close());
    if (::rename(temp.c_str(), path.c_str()) != 0) return Err(last_error());
    return {};
  }();
  if (!written) {
    remove_file_ignoring_errors(temp);
    return written;
  }
  return fsync_dir(dir);
}

Result<std::vector<uint8_t>, IoError> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(last_error());
  File file(fd);
  std::vector<uint8_t> out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  // Read until end of file, not to the size above: the file may change
  // while it is read, and special files report no size.
  uint8_t chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(last_error());
    }
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  return out;
}

Result<void, IoError> fsync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(last_error());
  File file(fd);
  ZOR_TRY(file.sync());
  return file.close();
}

void remove_file_ignoring_errors(const std::filesystem::path& path) noexcept { ::unlink(path.c_str()); }

namespace {

// mkdir -p with mode 0700 for every directory it creates.
Result<void, IoError> create_dirs_owner_only(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
  if (errno != ENOENT || !dir.has_relative_path() || dir.parent_path() == dir) return Err(last_error());
  ZOR_TRY(create_dirs_owner_only(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return Err(last_error());
}

}  // namespace

Result<void, IoError> ensure_dir_owner_only(const std::filesystem::path& dir) {
  // Normalise "a/b/" to "a/b" so the last component is the directory itself.
  std::filesystem::path target = dir;
  if (!target.has_filename() && target.has_parent_path() && target.has_relative_path()) {
    target = target.parent_path();
  }
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return Err(last_error());
    ZOR_TRY(create_dirs_owner_only(target));
    if (::lstat(target.c_str(), &st) != 0) return Err(last_error());
  }
  if (S_ISLNK(st.st_mode)) return Err(IoError::from_errno(ELOOP));
  if (!S_ISDIR(st.st_mode)) return Err(IoError::from_errno(ENOTDIR));

  // Checks and the mode change go through a no-follow descriptor, so a swap
  // of the path for a symlink after the lstat above cannot redirect them.
  const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Err(last_error());
  File handle(fd);
  if (::fstat(fd, &st) != 0) return Err(last_error());
  if (st.st_uid != ::geteuid()) {
    return Err(IoError{IoError::Kind::PermissionDenied, 0,
                       "directory " + target.string() + " is owned by another user"});
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) return Err(last_error());
  return {};
}

}  // namespace zor::platform
