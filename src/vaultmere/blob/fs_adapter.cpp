#include "vaultmere/blob/fs_adapter.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in some coroutines of this file (a known false positive: both sides
// are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>

#include "base/utf8.h"
#include "platform/files.h"
#include "rt/join.h"
#include "rt/runtime.h"
#include "vaultmere/blob/hashing.h"
#include "vaultmere/blob/text.h"

namespace zor::vaultmere {

namespace fs = std::filesystem;

struct FileSystemAdapter::Shared {
  explicit Shared(fs::path r) : root(std::move(r)), permits(kFsAdapterConcurrency) {}
  ~Shared() {
    if (const int fd = root_fd.load(std::memory_order_relaxed); fd >= 0) ::close(fd);
  }
  const fs::path root;
  std::mutex canonical_mu;
  std::optional<fs::path> canonical_root;
  // The canonical root held open (O_PATH) once it exists, -1 before: blob
  // files are opened below it in one walk of "hh/hex".
  std::atomic<int> root_fd{-1};
  rt::Semaphore permits;
};

namespace {

BlobError io_error(const std::error_code& ec) { return BlobError::backend(ec.message()); }
BlobError io_error(const IoError& e) { return BlobError::backend(e.display()); }

const char* kSmallOnly = "FileSystemAdapter operates on Small blobs only; chunked blobs are handled by the layer above";

// Canonical root, or nullopt when the root does not exist yet.
Result<std::optional<fs::path>, BlobError> canonical_root(FileSystemAdapter::Shared& sh) {
  {
    std::lock_guard lk(sh.canonical_mu);
    if (sh.canonical_root) return sh.canonical_root;
  }
  std::error_code ec;
  auto c = fs::canonical(sh.root, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::optional<fs::path>{};
  if (ec) return Err(io_error(ec));
  std::lock_guard lk(sh.canonical_mu);
  sh.canonical_root = c;
  return std::optional<fs::path>(std::move(c));
}

// Component by component, not as text: /a/bc is not inside /a/b.
bool within(const fs::path& p, const fs::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

// Whether the blob file at `path` is present and inside the root.
Result<bool, BlobError> contained(FileSystemAdapter::Shared& sh, const fs::path& path) {
  std::error_code ec;
  auto c = fs::canonical(path, ec);
  if (ec == std::errc::no_such_file_or_directory) return false;
  if (ec) return Err(io_error(ec));
  auto root = ZOR_TRY(canonical_root(sh));
  if (!root) return false;
  if (!within(c, *root)) return Err(BlobError::backend("fs adapter: resolved blob path escapes adapter root"));
  return true;
}

// Opens the blob file for reading, following links, and checks that what
// was opened lies inside the root: the path the kernel resolved for this
// very descriptor, so nothing can be swapped in between the check and the
// read. nullopt when the blob is absent. A FIFO in the blob's place must
// not hold a pool thread until some writer comes: the open never waits
// (O_NONBLOCK changes nothing for a regular file).
Result<std::optional<platform::File>, BlobError> open_contained(FileSystemAdapter::Shared& sh, const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::optional<platform::File>{};
    return Err(io_error(IoError::from_errno(err)));
  }
  platform::File file(fd);
  char link[64], buf[PATH_MAX + 1];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, buf, PATH_MAX);
  fs::path resolved;
  if (n > 0) {
    resolved.assign(std::string_view(buf, static_cast<size_t>(n)));
  } else {
    // No /proc: resolve the name instead.
    std::error_code ec;
    resolved = fs::canonical(path, ec);
    if (ec == std::errc::no_such_file_or_directory) return std::optional<platform::File>{};
    if (ec) return Err(io_error(ec));
  }
  auto root = ZOR_TRY(canonical_root(sh));
  if (!root) return std::optional<platform::File>{};
  if (!within(resolved, *root)) return Err(BlobError::backend("fs adapter: resolved blob path escapes adapter root"));
  return std::optional<platform::File>(std::move(file));
}

Result<void, BlobError> store_blocking(FileSystemAdapter::Shared& sh, const fs::path& path, const Hash32& want,
                                       const Bytes& data) {
  const Hash32 got = blake3_of(data.span());
  if (got != want) return Err(BlobError::hash_mismatch(want, got));
  const fs::path shard = path.parent_path();
  std::error_code ec;
  fs::create_directories(shard, ec);
  if (ec) return Err(io_error(ec));
  auto cshard = fs::canonical(shard, ec);
  if (ec) return Err(io_error(ec));
  auto root = ZOR_TRY(canonical_root(sh));
  if (!root) return Err(BlobError::backend("fs adapter: root vanished between create + canonicalize"));
  if (!within(cshard, *root))
    return Err(BlobError::backend(
        cat("fs adapter: shard dir escapes root (parent=", cshard.string(), " root=", root->string(), ")")));
  // The temporary sibling is written, flushed and renamed over the blob
  // file; before the rename every failure removes it.
  auto replaced = platform::replace_file_atomic(path, data.span());
  if (replaced || replaced.error().published) return {};  // the directory flush is best effort
  const std::string rename_err = replaced.error().error.display();
  auto existing = platform::read_file(path);
  if (existing) {
    if (blake3_of(*existing) == want) return {};
    return Err(BlobError::backend("fs adapter: canonical path exists with mismatched content (rename err: " + rename_err + ")"));
  }
  if (existing.error().kind == IoError::Kind::NotFound) return Err(BlobError::backend(rename_err));
  return Err(io_error(existing.error()));
}

// The whole blob file from its start: straight into a buffer of the size
// fstat gave, then on to the end of file in case it grew.
Result<Bytes, BlobError> read_whole(const platform::File& file, size_t size) {
  // Not zeroed first: every byte handed out is one read from the file.
  std::shared_ptr<uint8_t[]> buf = std::make_shared_for_overwrite<uint8_t[]>(size);
  size_t got = 0;
  std::vector<uint8_t> grown;  // past the expected end: only a file that grew lands here
  uint8_t probe[4096];
  while (true) {
    const bool full = got == size;
    const ssize_t n = full ? ::read(file.fd(), probe, sizeof probe) : ::read(file.fd(), buf.get() + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(io_error(IoError::from_errno(errno)));
    }
    if (n == 0) break;
    if (full) grown.insert(grown.end(), probe, probe + n);
    got += static_cast<size_t>(n);
  }
  if (grown.empty()) {
    const uint8_t* data = buf.get();
    return Bytes::from_owner(std::move(buf), data, got);
  }
  std::vector<uint8_t> out(buf.get(), buf.get() + size);
  out.insert(out.end(), grown.begin(), grown.end());
  return Bytes::from_vector(std::move(out));
}

Result<Bytes, BlobError> fetch_blocking(FileSystemAdapter::Shared& sh, const fs::path& path, const std::string& uri) {
  auto opened = ZOR_TRY(open_contained(sh, path));
  if (!opened) return Err(BlobError::not_found(display_uri(uri)));
  auto st = opened->status();
  if (!st) return Err(io_error(st.error()));
  return read_whole(*opened, static_cast<size_t>(std::max<off_t>(st->st_size, 0)));
}

// [start, end) of the blob file. Its length is checked before anything is
// reserved: a huge range on a small file costs nothing.
Result<Bytes, BlobError> read_range(const platform::File& file, off_t file_size, uint64_t start, uint64_t end) {
  if (static_cast<uint64_t>(std::max<off_t>(file_size, 0)) < end) return Err(BlobError::backend("failed to fill whole buffer"));
  std::vector<uint8_t> out(static_cast<size_t>(end - start));
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(file.fd(), out.data() + got, out.size() - got, static_cast<off_t>(start + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(io_error(IoError::from_errno(errno)));
    }
    if (n == 0) return Err(BlobError::backend("failed to fill whole buffer"));
    got += static_cast<size_t>(n);
  }
  return Bytes::from_vector(std::move(out));
}

Result<Bytes, BlobError> range_blocking(FileSystemAdapter::Shared& sh, const fs::path& path, const std::string& uri,
                                        uint64_t start, uint64_t end) {
  auto opened = ZOR_TRY(open_contained(sh, path));
  if (!opened) return Err(BlobError::not_found(display_uri(uri)));
  auto st = opened->status();
  if (!st) return Err(io_error(st.error()));
  return read_range(*opened, st->st_size, start, end);
}

// The root's directory descriptor, opened once the root exists; -1 before.
int root_dir(FileSystemAdapter::Shared& sh) {
  if (const int fd = sh.root_fd.load(std::memory_order_acquire); fd >= 0) return fd;
  auto root = canonical_root(sh);
  if (!root || !*root) return -1;
  const int opened = ::open((*root)->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) return -1;
  int expected = -1;
  if (!sh.root_fd.compare_exchange_strong(expected, opened, std::memory_order_acq_rel)) {
    ::close(opened);
    return expected;
  }
  return opened;
}

// A regular blob file opened below the root in one walk of its name, with
// its fstat, for a read on the calling task. nullopt whenever that cannot
// settle the outcome (the file is absent, a link leaves the root or holds
// an absolute path, the node is not a regular file, no openat2): the full
// check on the blocking pool then decides, exactly as it always has.
struct OpenedBlob {
  platform::File file;
  struct ::stat st;
};
std::optional<OpenedBlob> open_below_root(FileSystemAdapter::Shared& sh, const Hash32& hash) {
  const int dir = root_dir(sh);
  if (dir < 0) return std::nullopt;
  const std::string hex = hash_hex(hash);
  char rel[3 + 64 + 1];
  std::snprintf(rel, sizeof rel, "%.2s/%s", hex.c_str(), hex.c_str());
  auto file = platform::open_beneath(dir, rel);
  if (!file) return std::nullopt;
  auto st = file->status();
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return OpenedBlob{std::move(*file), *st};
}

// Runs `job` on the blocking pool while holding one of the adapter's
// permits.
template <class T, class F>
rt::Task<Result<T, BlobError>> on_pool(std::shared_ptr<FileSystemAdapter::Shared> sh, F job) {
  auto permit = co_await sh->permits.acquire(1);
  if (!permit) co_return Err(BlobError::backend("adapter concurrency semaphore closed"));
  auto handle = rt::Handle::current();
  if (!handle) co_return Err(BlobError::backend("join error: no runtime on this thread"));
  auto work = handle->spawn_blocking([p = std::make_shared<rt::SemaphorePermit>(std::move(*permit)), sh, job = std::move(job)]() mutable {
    auto out = job(*sh);
    p.reset();
    return out;
  });
  auto joined = co_await work.join();
  if (!joined) co_return Err(BlobError::backend("join error: " + joined.error().text));
  co_return std::move(*joined);
}

// The blob file read piece by piece: each next() reads up to 256 KiB on the
// blocking pool. The permit is held until the stream ends or is dropped;
// the read state is shared with the job, so a dropped stream never leaves
// a running job without it.
class FileStream final : public PieceStream {
 public:
  FileStream(std::shared_ptr<FileSystemAdapter::Shared> sh, rt::SemaphorePermit permit, fs::path path, std::string uri)
      : st_(std::make_shared<State>()), permit_(std::move(permit)) {
    st_->sh = std::move(sh);
    st_->path = std::move(path);
    st_->uri = std::move(uri);
  }

  rt::Task<std::optional<Result<Bytes, BlobError>>> next() override {
    if (done_) co_return std::nullopt;
    auto handle = rt::Handle::current();
    auto job = handle->spawn_blocking([st = st_]() { return st->step(); });
    auto joined = co_await job.join();
    Result<Bytes, BlobError> out = joined ? std::move(*joined) : Err(BlobError::backend("join error: " + joined.error().text));
    if (!out || out->empty()) {
      done_ = true;
      st_.reset();
      permit_ = rt::SemaphorePermit();
      if (out) co_return std::nullopt;
    }
    co_return std::move(out);
  }

 private:
  struct State {
    std::shared_ptr<FileSystemAdapter::Shared> sh;
    fs::path path;
    std::string uri;
    platform::File file;
    std::vector<uint8_t> buf;

    // An empty piece marks the end of the file.
    Result<Bytes, BlobError> step() {
      if (!file.is_open()) {
        auto opened = ZOR_TRY(open_contained(*sh, path));
        if (!opened) return Err(BlobError::not_found(display_uri(uri)));
        file = std::move(*opened);
        buf.resize(kFsStreamPieceBytes);
      }
      while (true) {
        const ssize_t n = ::read(file.fd(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Err(io_error(IoError::from_errno(errno)));
        return Bytes::copy_from(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
      }
    }
  };
  std::shared_ptr<State> st_;
  rt::SemaphorePermit permit_;
  bool done_ = false;
};

}  // namespace

std::string display_uri(std::string_view uri) {
  std::string_view cut = uri;
  const bool longer = uri.size() > 256;
  if (longer) {
    size_t n = 256;
    while (n > 0 && (static_cast<uint8_t>(uri[n]) & 0xC0) == 0x80) --n;  // back to a character start
    cut = uri.substr(0, n);
  }
  std::string out;
  for (size_t i = 0; i < cut.size();) {
    const auto c = static_cast<uint8_t>(cut[i]);
    uint32_t cp = c;
    size_t len = 1;
    if (c == 0xC2 && i + 1 < cut.size()) {  // U+0080..U+00BF: the C1 controls live here
      cp = static_cast<uint8_t>(cut[i + 1]);
      len = 2;
    }
    if (cp < 32 || (cp >= 127 && cp <= 159)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", cp);
      out += buf;
    } else {
      out.append(cut.substr(i, len));
    }
    i += len;
  }
  if (longer) out += "\xE2\x80\xA6";
  return out;
}

FileSystemAdapter::FileSystemAdapter(std::string id, fs::path root)
    : id_(std::move(id)), shared_(std::make_shared<Shared>(std::move(root))) {}

std::shared_ptr<FileSystemAdapter> FileSystemAdapter::create(std::string adapter_id, fs::path root) {
  return std::shared_ptr<FileSystemAdapter>(new FileSystemAdapter(std::move(adapter_id), std::move(root)));
}

fs::path FileSystemAdapter::blob_path(const Hash32& hash) const {
  const std::string hex = hash_hex(hash);
  return shared_->root / hex.substr(0, 2) / hex;
}

rt::Task<Result<void, BlobError>> FileSystemAdapter::store(BlobRef ref, Bytes data) {
  const auto* s = ref.small();
  if (!s) co_return Err(BlobError::backend(kSmallOnly));
  auto path = blob_path(s->hash);
  auto job = [path, want = s->hash, data](Shared& sh) { return store_blocking(sh, path, want, data); };
  auto r = co_await on_pool<void>(shared_, std::move(job));
  co_return r;
}

rt::Task<Result<Bytes, BlobError>> FileSystemAdapter::fetch(BlobRef ref) {
  const auto* s = ref.small();
  if (!s) co_return Err(BlobError::backend(kSmallOnly));
  auto opened = open_below_root(*shared_, s->hash);
  const size_t size = opened ? static_cast<size_t>(std::max<off_t>(opened->st.st_size, 0)) : 0;
  if (opened && size <= kFsInlineReadBytes) co_return read_whole(opened->file, size);
  // A larger file is read on the pool through the descriptor already open;
  // without one, the full check runs there. (The job is a named variable:
  // g++ 12 destroys a temporary in a co_await expression twice.)
  auto file = opened ? std::make_shared<platform::File>(std::move(opened->file)) : nullptr;
  auto job = [file, size, path = blob_path(s->hash), uri = s->uri](Shared& sh) {
    return file ? read_whole(*file, size) : fetch_blocking(sh, path, uri);
  };
  co_return co_await on_pool<Bytes>(shared_, std::move(job));
}

rt::Task<Result<Bytes, BlobError>> FileSystemAdapter::fetch_range(BlobRef ref, uint64_t start, uint64_t end) {
  if (end < start) co_return Err(BlobError::backend(cat("range.start (", start, ") > range.end (", end, ")")));
  if (end == start) co_return Bytes{};
  const auto* s = ref.small();
  if (!s) co_return Err(BlobError::backend(kSmallOnly));
  if (end - start <= kFsInlineReadBytes) {
    if (auto opened = open_below_root(*shared_, s->hash)) co_return read_range(opened->file, opened->st.st_size, start, end);
  }
  auto job = [path = blob_path(s->hash), uri = s->uri, start, end](Shared& sh) {
    return range_blocking(sh, path, uri, start, end);
  };
  co_return co_await on_pool<Bytes>(shared_, std::move(job));
}

rt::Task<Result<bool, BlobError>> FileSystemAdapter::exists(BlobRef ref) {
  const auto* s = ref.small();
  if (!s) co_return Err(BlobError::backend(kSmallOnly));
  auto job = [path = blob_path(s->hash)](Shared& sh) -> Result<bool, BlobError> {
    if (!ZOR_TRY(contained(sh, path))) return false;
    std::error_code ec;
    return fs::is_regular_file(path, ec);
  };
  co_return co_await on_pool<bool>(shared_, std::move(job));
}

rt::Task<Result<void, BlobError>> FileSystemAdapter::remove(BlobRef ref) {
  const auto* s = ref.small();
  if (!s) co_return Err(BlobError::backend(kSmallOnly));
  auto job = [path = blob_path(s->hash)](Shared&) -> Result<void, BlobError> {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err(io_error(IoError::from_errno(errno)));
    return {};
  };
  co_return co_await on_pool<void>(shared_, std::move(job));
}

rt::Task<Result<BlobStat, BlobError>> FileSystemAdapter::stat(BlobRef ref) {
  const auto* s = ref.small();
  if (!s) co_return Err(BlobError::backend(kSmallOnly));
  auto job = [path = blob_path(s->hash), uri = s->uri, size = s->size](Shared&) -> Result<BlobStat, BlobError> {
    struct ::stat st{};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return Err(BlobError::not_found(display_uri(uri)));
      return Err(io_error(IoError::from_errno(errno)));
    }
    BlobStat out;
    if (st.st_mtim.tv_sec >= 0)
      out.modified_at_ms = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
    out.size = std::max<uint64_t>(size, static_cast<uint64_t>(st.st_size));
    return out;
  };
  co_return co_await on_pool<BlobStat>(shared_, std::move(job));
}

rt::Task<Result<PieceStreamPtr, BlobError>> FileSystemAdapter::fetch_stream(BlobRef ref) {
  const auto* s = ref.small();
  if (!s) co_return Err(BlobError::backend(kSmallOnly));
  auto permit = co_await shared_->permits.acquire(1);
  if (!permit) co_return Err(BlobError::backend("adapter concurrency semaphore closed"));
  co_return PieceStreamPtr(std::make_unique<FileStream>(shared_, std::move(*permit), blob_path(s->hash), s->uri));
}

}  // namespace zor::vaultmere
