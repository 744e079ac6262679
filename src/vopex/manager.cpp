#include "vopex/manager.h"

#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/hash.h"
#include "crypto/random.h"
#include "vopex/disk_segment.h"
#include "rt/scope.h"

namespace zor::vopex {

namespace {

constexpr size_t kShards = 16;

struct Slot {
  std::shared_ptr<VopexFile> strong;  // heap-only files
  std::weak_ptr<VopexFile> weak;      // persistent files

  std::shared_ptr<VopexFile> get() const { return strong ? strong : weak.lock(); }
};

struct Shard {
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, Slot> files;
};

}  // namespace

struct Vopex::State {
  explicit State(VopexOptions o) : opts(std::move(o)) {
    hash_key = crypto::random_u64();
    if (opts.executor) scope.emplace(*opts.executor);
  }
  ~State() {
    if (scope) scope->abort_all();
  }
  Shard& shard(std::string_view name) { return shards[(xxh3_64(name) ^ hash_key) % kShards]; }

  VopexOptions opts;
  uint64_t hash_key = 0;
  std::array<Shard, kShards> shards;
  std::optional<rt::TaskScope> scope;
};

Vopex::Vopex() : Vopex(VopexOptions{}) {}
Vopex::Vopex(VopexOptions options) : st_(std::make_shared<State>(std::move(options))) {}

const std::optional<std::filesystem::path>& Vopex::persistent_dir() const { return st_->opts.persistent_dir; }

size_t Vopex::open_file_count() const {
  size_t n = 0;
  for (auto& s : st_->shards) {
    std::shared_lock lk(s.mu);
    for (auto& [k, v] : s.files)
      if (v.get()) ++n;
  }
  return n;
}

size_t Vopex::sync_task_count() const { return st_->scope ? st_->scope->running() : 0; }

Result<std::shared_ptr<VopexFile>, VopexError> Vopex::open_file(const channel::ChannelName& name,
                                                                VopexFileConfig config) const {
  auto& st = *st_;
  if (st.opts.access_guard && !st.opts.access_guard(name)) return Err(VopexError::unauthorized());
  Shard& shard = st.shard(name.str());
  const std::string key(name.str());
  {
    std::shared_lock lk(shard.mu);
    if (auto it = shard.files.find(key); it != shard.files.end())
      if (auto f = it->second.get()) return f;
  }
  // Creation runs under the shard's write lock: two first opens of a name
  // make one file, the second finding it here.
  std::unique_lock lk(shard.mu);
  if (auto it = shard.files.find(key); it != shard.files.end()) {
    if (auto f = it->second.get()) return f;
    shard.files.erase(it);
  }

  FileState state;
  uint64_t next_seq = 0;
  std::shared_ptr<DiskSegment> disk;
  std::optional<rt::Notify> sync_stop;
  if (config.persistent) {
    if (!st.opts.persistent_dir)
      return Err(VopexError::channel("config.persistent=true requires Vopex::with_persistent_dir(...)"));
    const bool task = sync_task_needed(config.fsync);
    if (task && !st.scope)
      return Err(VopexError::channel("config.fsync needs a background task: give the Vopex manager an executor"));
    auto opened = ZOR_TRY(DiskSegment::open(*st.opts.persistent_dir, name.str(), config.fsync.every_n_threshold(),
                                            config.fsync.every_bytes_threshold()));
    auto& re = opened.reloaded;
    next_seq = re.entries.empty() ? 0 : re.entries.back().seq + 1;
    {
      // Room to grow without copying what is already held, like a heap-only
      // file's initial capacity (address space only until written).
      const size_t want = static_cast<size_t>(std::min(config.heap_capacity_hint, kMaxHeapCapacityHint));
      if (re.payload.capacity() < want) re.payload.reserve(want);
    }
    state.segment = HeapSegment::adopt(std::move(re.payload));
    state.timestamps = std::move(re.timestamps);
    state.entries = std::move(re.entries);
    disk = std::move(opened.disk);
    if (task) {
      sync_stop.emplace();
      st.scope->spawn(run_sync_task(disk, config.fsync, *sync_stop, st.scope->token()));
    }
  } else {
    state.segment = HeapSegment::with_capacity(static_cast<size_t>(std::min(config.heap_capacity_hint, kMaxHeapCapacityHint)));
  }
  const bool persistent = config.persistent;
  auto file = std::make_shared<VopexFile>(key, std::move(config), std::move(state), next_seq, std::move(disk),
                                          std::move(sync_stop));
  Slot slot;
  if (persistent) {
    slot.weak = file;
  } else {
    slot.strong = file;
  }
  shard.files.emplace(key, std::move(slot));
  return file;
}

Result<std::shared_ptr<VopexFile>, VopexError> Vopex::open_existing_file(const channel::ChannelName& name,
                                                                         VopexFileConfig config) const {
  auto& st = *st_;
  if (st.opts.access_guard && !st.opts.access_guard(name)) return Err(VopexError::unauthorized());
  {
    Shard& shard = st.shard(name.str());
    std::shared_lock lk(shard.mu);
    if (auto it = shard.files.find(std::string(name.str())); it != shard.files.end())
      if (auto f = it->second.get()) return f;
  }
  if (!config.persistent || !st.opts.persistent_dir) return std::shared_ptr<VopexFile>{};
  std::error_code ec;
  if (!std::filesystem::is_directory(channel_dir(*st.opts.persistent_dir, name.str()), ec))
    return std::shared_ptr<VopexFile>{};
  return open_file(name, std::move(config));
}

}  // namespace zor::vopex
