#include "platform/files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>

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

Result<std::vector<uint8_t>, IoError> File::read_to_end(size_t max_bytes) {
  std::vector<uint8_t> out;
  struct stat st;
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(std::min(static_cast<size_t>(st.st_size), max_bytes));
  }
  // Read until end of file, not to the size above: the file may change
  // while it is read, and special files report no size.
  uint8_t chunk[64 * 1024];
  while (out.size() < max_bytes) {
    const size_t want = std::min(sizeof chunk, max_bytes - out.size());
    const ssize_t n = ::read(fd_, chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(last_error());
    }
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  return out;
}

Result<struct stat, IoError> File::status() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Err(last_error());
  return st;
}

Result<bool, IoError> File::try_lock_exclusive() {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end of the file, however far it grows
  fl.l_pid = 0;  // required by open file description locks
  for (;;) {
    if (::fcntl(fd_, F_OFD_SETLK, &fl) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return false;
    return Err(last_error());
  }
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

namespace {

std::atomic<uint64_t> temp_sequence{0};

std::filesystem::path temp_name(const std::filesystem::path& target, uint64_t random) {
  char suffix[96];
  std::snprintf(suffix, sizeof suffix, ".tmp.%ld.%llu.%016llx", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(temp_sequence.fetch_add(1, std::memory_order_relaxed)),
                static_cast<unsigned long long>(random));
  std::filesystem::path out = target;
  out += suffix;
  return out;
}

// A temp_sibling_path() whose random source may fail; the failure comes
// back as an InvalidData error carrying the entropy text.
Result<std::filesystem::path, IoError> try_temp_sibling_path(const std::filesystem::path& target) {
  auto r = try_random_u64();
  if (!r) return Err(IoError::other("temp-name entropy unavailable: " + r.error().display()));
  return temp_name(target, *r);
}

}  // namespace

Result<File, int> open_beneath(int dir_fd, const char* relative) {
  struct open_how how {};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  while (true) {
    const long fd = ::syscall(SYS_openat2, dir_fd, relative, &how, sizeof how);
    if (fd >= 0) return File(static_cast<int>(fd));
    if (errno != EINTR) return Err(errno);
  }
}

std::filesystem::path temp_sibling_path(const std::filesystem::path& target) {
  return temp_name(target, random_u64());
}

namespace {

// "<digits>.<digits>.<16 hex digits>": what temp_name() puts after ".tmp.".
bool temp_suffix(std::string_view s) {
  auto digits = [&](char stop) {
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0 || n == s.size() || s[n] != stop) return false;
    s.remove_prefix(n + 1);
    return true;
  };
  if (!digits('.') || !digits('.') || s.size() != 16) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::vector<std::filesystem::path> temp_siblings(const std::filesystem::path& target) {
  std::vector<std::filesystem::path> out;
  if (!target.has_filename()) return out;
  const std::string prefix = target.filename().string() + ".tmp.";
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        temp_suffix(std::string_view(name).substr(prefix.size()))) {
      out.push_back(it->path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

size_t remove_stale_temp_files(const std::filesystem::path& target) {
  size_t removed = 0;
  for (const auto& p : temp_siblings(target)) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(p.c_str()) == 0) ++removed;
  }
  return removed;
}

Result<void, ReplaceError> replace_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> data) {
  auto before = [](IoError e) { return Err(ReplaceError{false, std::move(e)}); };
  if (!path.has_filename()) return before(IoError::from_errno(EISDIR));
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");

  std::filesystem::path temp;
  Result<File, IoError> file = Err(IoError::other("could not create a fresh temp file after 4 attempts"));
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto name = try_temp_sibling_path(path);
    if (!name) return before(name.error());
    temp = std::move(*name);
    file = create_new_file(temp, 0600);
    if (file || file.error().kind != IoError::Kind::AlreadyExists) break;
    file = Err(IoError::other("could not create a fresh temp file after 4 attempts"));
  }
  if (!file) return before(file.error());

  auto written = [&]() -> Result<void, IoError> {
    ZOR_TRY(file->write_all(data));
    ZOR_TRY(file->sync());
    ZOR_TRY(file->close());
    if (::rename(temp.c_str(), path.c_str()) != 0) return Err(last_error());
    return {};
  }();
  if (!written) {
    remove_file_ignoring_errors(temp);
    return before(written.error());
  }
  auto durable = fsync_dir(dir);
  if (!durable) return Err(ReplaceError{true, durable.error()});
  return {};
}

Result<AtomicWrite, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::span<const uint8_t> data) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return Err(IoError::from_errno(ec.value()).display());
  }
  auto r = replace_file_atomic(path, data);
  if (r) return AtomicWrite::Published;
  if (r.error().published) return AtomicWrite::DurabilityUncertain;
  return Err(r.error().error.display());
}

Result<void, IoError> write_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> data) {
  auto r = replace_file_atomic(path, data);
  if (!r) return Err(std::move(r.error().error));
  return {};
}

Result<std::vector<uint8_t>, IoError> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(last_error());
  File file(fd);
  return file.read_to_end(std::numeric_limits<size_t>::max());
}

Result<File, IoError> open_regular_nofollow(const std::filesystem::path& path, OpenAccess access) {
  const int mode = access == OpenAccess::Read ? O_RDONLY : O_RDWR;
  const int fd = ::open(path.c_str(), mode | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat st;
    if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Err(IoError{IoError::Kind::InvalidInput, 0, "refusing symlink: inodes must be regular files"});
    }
    return Err(IoError::from_errno(err));
  }
  File file(fd);
  auto st = ZOR_TRY(file.status());
  if (!S_ISREG(st.st_mode)) {
    return Err(IoError{IoError::Kind::InvalidInput, 0, "refusing non-regular file: inodes must be regular files"});
  }
  // Only needed to keep a FIFO open from waiting; regular files ignore it,
  // but reads should block normally on every kind of file we keep.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return file;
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

namespace zor::platform {

namespace {

// The helper threads of fdatasync_together: started on first use, joined
// when the process exits.
class SyncHelpers {
 public:
  struct Job {
    int fd = -1;
    int err = 0;
    bool done = false;
  };

  static SyncHelpers& get() {
    static SyncHelpers helpers;
    return helpers;
  }

  // Runs each job's fdatasync on a helper thread; `wait` blocks until done.
  void post(Job& job) {
    std::lock_guard g(mu_);
    if (threads_.size() < kThreads && queue_.size() >= idle_) threads_.emplace_back([this] { run(); });
    queue_.push_back(&job);
    work_.notify_one();
  }
  void wait(Job& job) {
    std::unique_lock g(mu_);
    done_.wait(g, [&] { return job.done; });
  }

  ~SyncHelpers() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  static constexpr size_t kThreads = 4;

  void run() {
    std::unique_lock g(mu_);
    for (;;) {
      ++idle_;
      work_.wait(g, [&] { return stop_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;  // stopping
      Job* job = queue_.front();
      queue_.pop_front();
      g.unlock();
      const int err = ::fdatasync(job->fd) == 0 ? 0 : errno;
      g.lock();
      job->err = err;
      job->done = true;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_, done_;
  std::deque<Job*> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace

int fdatasync_together(std::span<const int> fds) {
  if (fds.empty()) return 0;
  std::vector<SyncHelpers::Job> jobs(fds.size() - 1);
  SyncHelpers& helpers = SyncHelpers::get();
  for (size_t i = 0; i + 1 < fds.size(); ++i) {
    jobs[i].fd = fds[i];
    helpers.post(jobs[i]);
  }
  const int last = ::fdatasync(fds.back()) == 0 ? 0 : errno;
  for (auto& job : jobs) helpers.wait(job);
  for (const auto& job : jobs)
    if (job.err != 0) return job.err;
  return last;
}

}  // namespace zor::platform
