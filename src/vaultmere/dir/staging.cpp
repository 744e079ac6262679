#include "vaultmere/dir/staging.h"
#include "vaultmere/dir/dir_jobs.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in some coroutines of this file (a known false positive: both sides
// are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <map>

#include "base/utf8.h"
#include "platform/files.h"
#include "rt/join.h"
#include "rt/runtime.h"
#include "rt/scope.h"
#include "rt/sync.h"

namespace zor::vaultmere {

namespace fs = std::filesystem;
using dir_jobs::blocking;
using dir_jobs::io_of;

namespace {

std::atomic<uint64_t> g_suffix_counter{0};

std::string hex16(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::pair<fs::path, std::optional<std::string>> split_dest(const fs::path& dest) {
  fs::path parent = dest.parent_path();
  if (parent.empty()) parent = ".";
  const auto last = dest.filename();
  if (last.empty() || last == "." || last == "..") return {parent, std::nullopt};
  return {parent, utf8_lossy(last.string())};
}

bool exists_following(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec)) && !ec;
}

// One async mutex per destination while some swap-in holds it.
std::shared_ptr<rt::Mutex<bool>> swap_lock_for(const fs::path& dest) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<rt::Mutex<bool>>> locks;
  const std::string key = fs::absolute(dest).lexically_normal().string();
  std::lock_guard lk(mu);
  for (auto it = locks.begin(); it != locks.end();) it = it->second.expired() ? locks.erase(it) : std::next(it);
  auto& slot = locks[key];
  if (auto l = slot.lock()) return l;
  auto l = std::make_shared<rt::Mutex<bool>>(false);
  slot = l;
  return l;
}

}  // namespace

uint64_t unique_suffix() {
  const uint64_t c = g_suffix_counter.fetch_add(1, std::memory_order_relaxed);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const uint64_t t = ns < 0 ? 0 : static_cast<uint64_t>(ns);
  const uint64_t p = static_cast<uint64_t>(::getpid());
  return c ^ std::rotl(t, 17) ^ std::rotl(p, 43);
}

std::string staging_name(std::string_view name, uint64_t suffix) { return "." + std::string(name) + ".fetch_" + hex16(suffix); }
std::string backup_name(std::string_view name, uint64_t suffix) { return "." + std::string(name) + ".replaced_" + hex16(suffix); }

Result<fs::path, DirTransferError> make_fetch_temp_dir(const fs::path& parent, std::string_view name) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return Err(io_of(ec, parent));
  for (int i = 0; i < kStagingNameAttempts; ++i) {
    const fs::path candidate = parent / staging_name(name, unique_suffix());
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST) return Err(DirTransferError::io(IoError::from_errno(errno).display() + ": " + candidate.string()));
  }
  return Err(DirTransferError::io("fetch_dir: could not allocate a unique temp directory"));
}

Result<uint64_t, DirTransferError> create_dir_skeleton(const fs::path& root, const std::set<fs::path>& dirs) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return Err(io_of(ec, root));
  uint64_t made = 0;
  for (const auto& d : dirs) {
    if (fs::exists(fs::symlink_status(d, ec)) && !ec) continue;
    ec.clear();
    fs::create_directories(d, ec);
    if (ec) return Err(io_of(ec, d));
    ++made;
  }
  return made;
}

Result<platform::File, DirTransferError> open_file_for_write(const fs::path& path) {
  // O_NOFOLLOW: a link planted at a file's place is never written through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Err(DirTransferError::io(IoError::from_errno(errno).display() + ": " + path.string()));
  return platform::File(fd);
}

Result<platform::File, DirTransferError> append_to_file(platform::File file, std::span<const uint8_t> data) {
  if (auto w = file.write_all(data); !w) return Err(DirTransferError::io(w.error().display()));
  return file;
}

void close_file(platform::File file) { (void)file.close(); }

Result<void, DirTransferError> write_whole_file(const fs::path& path, std::span<const uint8_t> data) {
  auto f = ZOR_TRY(open_file_for_write(path));
  f = ZOR_TRY(append_to_file(std::move(f), data));
  if (auto c = f.close(); !c) return Err(DirTransferError::io(c.error().display() + ": " + path.string()));
  return {};
}

uint64_t create_symlinks(const std::vector<std::pair<std::string, fs::path>>& links) {
  uint64_t made = 0;
  for (const auto& [target, link] : links) made += ::symlink(target.c_str(), link.c_str()) == 0;
  return made;
}

Result<void, DirTransferError> remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return Err(io_of(ec, path));
  return {};
}

Result<void, DirTransferError> swap_into_place(const fs::path& temp, const fs::path& dest) {
  std::error_code ec;
  if (!exists_following(dest)) {
    fs::rename(temp, dest, ec);
    if (!ec) return {};
    (void)remove_tree(temp);
    return Err(io_of(ec, dest));
  }
  auto [parent, name] = split_dest(dest);
  if (!name) return Err(DirTransferError::unsafe_path(dest.string()));
  std::optional<fs::path> backup;
  for (int i = 0; i < kStagingNameAttempts && !backup; ++i) {
    fs::path candidate = parent / backup_name(*name, unique_suffix());
    if (!exists_following(candidate) && !fs::is_symlink(fs::symlink_status(candidate, ec))) backup = candidate;
  }
  if (!backup) return Err(DirTransferError::io("fetch_dir: could not allocate a backup path"));
  fs::rename(dest, *backup, ec);
  if (ec) return Err(io_of(ec, dest));
  fs::rename(temp, dest, ec);
  if (ec) {
    std::error_code ignored;
    fs::rename(*backup, dest, ignored);
    (void)remove_tree(temp);
    return Err(io_of(ec, dest));
  }
  (void)remove_tree(*backup);  // a failure leaves the old tree under its backup name
  return {};
}

Result<fs::path, DirTransferError> join_manifest_path(const fs::path& root, std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return Err(DirTransferError::unsafe_path(std::string(rel)));
  fs::path out = root;
  size_t start = 0;
  bool first = true;
  while (start <= rel.size()) {
    const size_t slash = rel.find('/', start);
    const std::string_view part = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == ".." || (first && part == ".") || part.find('\0') != std::string_view::npos)
      return Err(DirTransferError::unsafe_path(std::string(rel)));
    if (!part.empty() && part != ".") out /= std::string(part);
    first = false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

struct DirStaging::State {
  explicit State(boost::asio::any_io_executor ex) : scope(std::move(ex)) {}
  rt::TaskScope scope;
  std::mutex mu;
  std::vector<rt::JoinHandle<void>> files;
  std::optional<DirTransferError> failure;
  bool done = false;  // swapped in or abandoned
};

DirStaging::DirStaging(fs::path dest, fs::path root)
    : dest_(std::move(dest)), root_(std::move(root)), st_(std::make_shared<State>(rt::Handle::current()->executor())) {}

DirStaging::~DirStaging() = default;

rt::Task<Result<std::shared_ptr<DirStaging>, DirTransferError>> DirStaging::create(fs::path dest) {
  auto [parent, name] = split_dest(dest);
  if (!name) co_return Err(DirTransferError::unsafe_path(dest.string()));
  auto job = blocking<fs::path>([parent, name = *name] { return make_fetch_temp_dir(parent, name); });
  auto root = co_await std::move(job);
  if (!root) co_return Err(std::move(root).error());
  co_return std::shared_ptr<DirStaging>(new DirStaging(std::move(dest), std::move(*root)));
}

Result<fs::path, DirTransferError> DirStaging::claim(std::string_view rel) {
  auto path = ZOR_TRY(join_manifest_path(root_, rel));
  if (!claimed_.insert(std::string(rel)).second)
    return Err(DirTransferError::bad_manifest("duplicate manifest path " + std::string(rel)));
  return path;
}

rt::Task<Result<uint64_t, DirTransferError>> DirStaging::make_dirs(std::set<fs::path> dirs) {
  auto job = blocking<uint64_t>([root = root_, dirs = std::move(dirs)] { return create_dir_skeleton(root, dirs); });
  co_return co_await std::move(job);
}

namespace {
rt::Task<void> write_file_task(std::shared_ptr<DirStaging::State> st, fs::path path, Bytes content);
}

void DirStaging::write_file(fs::path path, Bytes content) {
  std::lock_guard lk(st_->mu);
  st_->files.push_back(st_->scope.spawn(write_file_task(st_, std::move(path), std::move(content))));
}

namespace {
rt::Task<void> write_file_task(std::shared_ptr<DirStaging::State> st, fs::path path, Bytes content) {
  auto job = blocking<bool>([path, content]() -> Result<bool, DirTransferError> {
    ZOR_TRY(write_whole_file(path, content.span()));
    return true;
  });
  auto r = co_await std::move(job);
  if (!r) {
    std::lock_guard lk(st->mu);
    if (!st->failure) st->failure = std::move(r).error();
  }
}
}  // namespace

rt::Task<Result<void, DirTransferError>> DirStaging::finish_files() {
  std::vector<rt::JoinHandle<void>> files;
  {
    std::lock_guard lk(st_->mu);
    files = std::exchange(st_->files, {});
  }
  for (auto& f : files) {
    auto joined = co_await f.join();
    if (!joined) {
      std::lock_guard lk(st_->mu);
      if (!st_->failure) st_->failure = DirTransferError::io("file task failed: " + joined.error().text);
    }
  }
  std::lock_guard lk(st_->mu);
  if (st_->failure) co_return Err(*st_->failure);
  co_return Result<void, DirTransferError>{};
}

rt::Task<uint64_t> DirStaging::make_links(std::vector<std::pair<std::string, fs::path>> links) {
  auto job = blocking<uint64_t>([links = std::move(links)]() -> Result<uint64_t, DirTransferError> { return create_symlinks(links); });
  auto r = co_await std::move(job);
  co_return r ? *r : 0;
}

rt::Task<void> DirStaging::abandon() {
  // File tasks end on their own (they do not watch the token); the bound
  // only guards against a stuck disk, and the blocking write each awaits
  // finishes before its task does.
  (void)co_await st_->scope.shutdown(std::chrono::hours(1));
  st_->done = true;
  auto job = blocking<bool>([root = root_]() -> Result<bool, DirTransferError> {
    (void)remove_tree(root);
    return true;
  });
  (void)co_await std::move(job);
}

rt::Task<Result<void, DirTransferError>> DirStaging::swap_in() {
  if (auto files = co_await finish_files(); !files) co_return files;
  auto lock = swap_lock_for(dest_);
  auto guard = co_await lock->lock();
  auto job = blocking<bool>([root = root_, dest = dest_]() -> Result<bool, DirTransferError> {
    ZOR_TRY(swap_into_place(root, dest));
    return true;
  });
  auto r = co_await std::move(job);
  st_->done = true;
  if (!r) co_return Err(std::move(r).error());
  co_return Result<void, DirTransferError>{};
}

}  // namespace zor::vaultmere
