// One channel's append-only log: payloads numbered by a 64-bit sequence,
// kept in memory (the heap segment) and, for a persistent file, in the
// current generation's data files (the disk segment). Shared by reference;
// every operation may be called from any thread.
//
// Appends are blocking and synchronous and never wait on a reader; range
// reads and tails answer from memory. Lock order: the state lock, then the
// disk segment's own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "rt/sync.h"
#include "vopex/config.h"
#include "vopex/disk_segment.h"
#include "vopex/error.h"
#include "vopex/segment.h"
#include "vopex/tail.h"

namespace zor::vopex {

struct TailSubscriber {
  TailSender sender;
  uint64_t from_seq = 0;
};

// The state the state lock guards.
struct FileState {
  HeapSegment segment;
  std::vector<HeapEntry> entries;    // seq strictly increasing
  std::vector<uint64_t> timestamps;  // one per entry, Unix ns
  std::vector<TailSubscriber> subscribers;
  // A batch's index records then timestamps, as written: kept between
  // batches so that a batch allocates nothing for them.
  std::vector<uint8_t> batch_meta;
};

class VopexFile {
 public:
  // Built by Vopex::open_file. `disk` is present for a persistent file;
  // `sync_stop` when a background sync task runs for it.
  VopexFile(std::string name, VopexFileConfig config, FileState state, uint64_t next_seq,
            std::shared_ptr<DiskSegment> disk, std::optional<rt::Notify> sync_stop);
  // Stops the background sync task; writes nothing.
  ~VopexFile();
  VopexFile(const VopexFile&) = delete;
  VopexFile& operator=(const VopexFile&) = delete;

  // The sequence number given to `payload`.
  Result<uint64_t, VopexError> append(std::span<const uint8_t> payload);
  // As append(payload.span()); the tails share `payload` instead of a copy.
  Result<uint64_t, VopexError> append(const Bytes& payload);
  // The first sequence number of the batch (consecutive, in list order), or
  // none for an empty list. All or nothing.
  Result<std::optional<uint64_t>, VopexError> append_batch(std::span<const Bytes> payloads);
  // As append_batch, refused with SeqMismatch unless next_seq == expected.
  Result<std::optional<uint64_t>, VopexError> append_batch_expecting(uint64_t expected, std::span<const Bytes> payloads);

  // The retained events with seq in [start, end); missing or damaged ones
  // are left out. Works on a closed file.
  std::vector<VopexEvent> read_range(uint64_t start, uint64_t end) const;
  // A live tail from `from_seq`: the retained backfill, then each later
  // append, then one error (Lagged, Closed) or the end.
  TailReader tail(uint64_t from_seq) const;
  uint64_t next_seq() const;
  uint64_t len() const;
  // Flushes a persistent file's data files ("dat", "idx", "ts"); nothing for
  // a heap-only file. Works on a closed file.
  Result<void, VopexError> sync() const;
  // Ends every tail with Closed, stops the sync task, flushes. Idempotent.
  Result<void, VopexError> close();
  bool is_closed() const { return closed_.load(std::memory_order_acquire); }

  // Drops the `k` oldest entries (all when k exceeds them). A persistent
  // file first writes the kept log as its next generation and switches the
  // manifest to it, so a crash leaves either generation whole; on failure
  // nothing changes.
  Result<void, VopexError> compact_to(uint64_t k);
  // How many of the oldest entries the retention limits forbid now.
  uint64_t retention_excess(uint64_t now_ns) const;
  // Retention compactions after appends that failed (each is retried at the
  // next append past the slack).
  uint64_t retention_failures() const { return retention_failures_.load(std::memory_order_relaxed); }

  const std::string& name() const { return name_; }
  const VopexFileConfig& config() const { return config_; }
  const std::shared_ptr<DiskSegment>& disk() const { return disk_; }

  // Runs f(FileState&, uint64_t& next_seq) under the state lock; for the
  // operations that reshape the log (skip, compaction). f must not call
  // back into this file.
  template <class F>
  decltype(auto) with_state(F&& f) {
    std::lock_guard lk(mu_);
    uint64_t ns = next_seq_.load(std::memory_order_relaxed);
    struct Store {
      std::atomic<uint64_t>& a;
      uint64_t& v;
      ~Store() { a.store(v, std::memory_order_release); }
    } store{next_seq_, ns};
    return f(state_, ns);
  }

 private:
  Result<std::optional<uint64_t>, VopexError> batch(std::optional<uint64_t> expected, std::span<const Bytes> payloads);
  // One payload; `shared`, when given, holds the same bytes for the tails.
  Result<uint64_t, VopexError> append_one(std::span<const uint8_t> payload, const Bytes* shared);
  // Hands `e` to the tails; called with the state lock held.
  void publish_locked(const VopexEvent& e);
  Result<void, VopexError> compact_locked(uint64_t k);
  uint64_t excess_locked(uint64_t now_ns) const;
  // After an append: when a retention limit is passed by more than an
  // eighth of itself, compacts back to the limit. The slack keeps a log at
  // its limit from rewriting a generation on every append.
  void retain_locked(uint64_t now_ns);

  const std::string name_;
  const VopexFileConfig config_;
  std::atomic<uint64_t> next_seq_;
  mutable std::mutex mu_;
  mutable FileState state_;
  const std::shared_ptr<DiskSegment> disk_;
  const std::optional<rt::Notify> sync_stop_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> retention_failures_{0};
};

// The background flush task of a persistent file, as its policy calls for
// (none for Never, a zero Interval, or IntervalOrBytes with both zero).
// Holds the disk segment only while it flushes: a released file lets its
// descriptors (and its directory lock) go at once. Ends when `stop` is
// raised or the scope's token is cancelled.
bool sync_task_needed(const FsyncPolicy& p);
rt::Task<void> run_sync_task(std::weak_ptr<DiskSegment> disk, FsyncPolicy policy, rt::Notify stop,
                             rt::CancellationToken cancel);

// The C interface's record of an event: lowercase hex of the payload.
std::string payload_hex(const VopexEvent& e);

}  // namespace zor::vopex
