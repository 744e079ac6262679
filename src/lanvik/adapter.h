// The adapter core every Lanvik store is built on: the store's Vopex
// channel, its folded state behind a reader/writer lock, the fold task that
// applies the channel's entries in log order, and the sequence numbers that
// waits, snapshots and watches read.
//
// Sequence numbers (log sequence numbers, given by the Vopex file):
//   start_seq       where the fold began reading
//   applied_seq     last entry applied or skipped; starts at start_seq - 1
//   folded_through  every entry from the first retained one on up to it was
//                   applied without failure; starts at start_seq - 1
// kNone (the largest u64) means "none" for both, which is start_seq - 1
// when the fold starts at 0.
//
// Ownership: store handles, pending waits and live watches hold the core
// strongly; the fold task holds it weakly and upgrades it for each entry.
// When the last strong holder goes, the core's destructor signals the fold,
// which ends; ending closes the applied-sequence broadcast, so watches drain
// and end too.
//
// Retention: over a log whose first retained entry lies above the fold's
// start (or whose entries vanish during a lag catch-up), contiguity restarts
// at the first entry actually read and the gap is counted in
// retention_gaps, so read-your-writes never freezes on entries that no
// longer exist.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/duration.h"
#include "base/error.h"
#include "lanvik/error.h"
#include "lanvik/write_token.h"
#include "rt/broadcast.h"
#include "rt/runtime.h"
#include "rt/sync.h"
#include "rt/task.h"
#include "vopex/config.h"
#include "vopex/file.h"
#include "vopex/manager.h"

namespace zor::lanvik {

inline constexpr uint64_t kNone = UINT64_MAX;
// Values the applied-sequence broadcast keeps for a slow subscriber.
inline constexpr size_t kAppliedCapacity = 64;
// Concurrent token waits every store allows.
inline constexpr uint64_t kStoreWaitQueue = 1024;
// The most pending entries a writer folds itself; a longer backlog (a
// replay, a lag catch-up) is the fold task's.
inline constexpr uint64_t kHelpedFold = 64;

inline std::optional<uint64_t> as_optional(uint64_t v) {
  if (v == kNone) return std::nullopt;
  return v;
}

struct StartPosition {
  enum class Kind : uint8_t { Beginning, LiveTail, FromSeq };
  Kind kind = Kind::Beginning;
  uint64_t seq = 0;  // FromSeq

  static StartPosition beginning() { return {}; }
  static StartPosition live_tail() { return {Kind::LiveTail, 0}; }
  static StartPosition from_seq(uint64_t n) { return {Kind::FromSeq, n}; }
  const char* name() const;
};

enum class FoldErrorPolicy : uint8_t { Stop = 0, Continue = 1 };

struct AdapterOptions {
  StartPosition start;
  // 0: token waits are unbounded; otherwise at most 2^61 - 1.
  uint64_t wait_queue_capacity = kStoreWaitQueue;
  FoldErrorPolicy fold_error_policy = FoldErrorPolicy::Stop;
};

// What distinguishes one store in the shared open and restore sequences.
struct StoreSpec {
  std::string_view channel;  // "lanvik/tasks"
  std::string_view store;    // "tasks": the name in failure texts
  bool checkpoints;          // tasks and memories keep a checkpoint; workflows do not
};

class AdapterCore {
 public:
  AdapterCore(const AdapterCore&) = delete;
  AdapterCore& operator=(const AdapterCore&) = delete;
  virtual ~AdapterCore();

  // The write path: takes the next origin seq, builds header and body
  // (`body` appends the store's fields), seals the checksum and appends.
  // Returns the log sequence number. `reserve` pre-sizes the payload.
  Result<uint64_t, LanvikError> append_event(uint8_t kind, size_t reserve,
                                             const std::function<void(std::vector<uint8_t>&)>& body);
  // One event built as append_event builds it (taking the next origin seq),
  // for append_events.
  Bytes make_event(uint8_t kind, size_t reserve, const std::function<void(std::vector<uint8_t>&)>& body);
  // Appends `events` as one Vopex batch: consecutive log sequence numbers,
  // one gathered write per data file, all or nothing, so one sync commits
  // them together. With `expected`, refused with SeqMismatch unless the
  // log's next sequence number is `expected`. Returns the last one. With
  // `fold` the writer then folds them itself (fold_pending); a caller that
  // holds the state lock passes false and calls fold_pending once it let go.
  Result<uint64_t, LanvikError> append_events(std::span<const Bytes> events, std::optional<uint64_t> expected,
                                              bool fold = true);

  // Applies, on the calling thread and under the state's write lock, the
  // entries the fold has not reached yet, up to the log's end, exactly as
  // the fold would (the fold then passes over them, still announcing each
  // on the applied broadcast). Every write calls it after its append, so a
  // writer reads its own write without a thread switch. Leaves the work to
  // the fold when the fold has ended, the core is closed, an entry would
  // stop the fold, or more than `most` entries are pending. True when every
  // retained entry below the log's end, as read at the call, is applied.
  bool fold_pending(uint64_t most = kHelpedFold);

  // Sets `closed`; the first call wakes the fold, which ends at its next
  // wait. Later writes fail with "adapter closed".
  void close();
  bool is_running() const { return running_.load(std::memory_order_acquire); }
  bool is_closed() const { return closed_.load(std::memory_order_acquire); }

  // A fresh subscription to the applied-sequence broadcast (64 values).
  rt::broadcast::Receiver<uint64_t> applied_seqs() const;

  uint64_t origin_hash() const { return origin_hash_; }
  // The EventMeta seq the next write takes.
  uint64_t next_origin_seq() const { return origin_counter_.load(std::memory_order_acquire); }
  uint64_t start_seq() const { return start_seq_; }
  uint64_t applied_seq() const { return applied_seq_.load(std::memory_order_acquire); }
  uint64_t folded_through() const { return folded_through_.load(std::memory_order_acquire); }
  const std::shared_ptr<vopex::VopexFile>& file() const { return file_; }
  const rt::Handle& runtime() const { return runtime_; }
  // The lock over the derived store's state: shared for queries.
  std::shared_mutex& state_lock() const { return state_mu_; }

  struct Counters {
    uint64_t fold_errors, retention_gaps, token_waits, token_timeouts, token_saturated, token_wrong_origin,
        token_wait_ns;
  };
  Counters counters() const;

  // The fold task (free coroutine on `core`'s runtime), started once by the
  // store's open after the core is built.
  static void start_fold(const std::shared_ptr<AdapterCore>& core);

  // Waits (no time limit) until the fold has applied or skipped every entry
  // up to `seq`; WaitStopped when the fold ends first.
  static rt::Task<Result<void, WaitStopped>> wait_for_seq(std::shared_ptr<AdapterCore> core, uint64_t seq);
  // Read-your-writes for one write, bounded by `deadline` and by the wait
  // queue. A zero deadline is poll_token.
  static rt::Task<Result<void, TokenWaitError>> wait_for_token(std::shared_ptr<AdapterCore> core, WriteToken token,
                                                               Duration deadline);
  // The non-blocking form: takes no place in the queue, counts no wait.
  Result<void, TokenWaitError> poll_token(WriteToken token);

 protected:
  // Opens nothing: the store's open resolves `start` against the file.
  AdapterCore(std::shared_ptr<vopex::VopexFile> file, rt::Handle runtime, uint64_t origin_hash,
              uint64_t next_origin_seq, uint64_t start_seq, const AdapterOptions& options);

  // The store's fold of one entry under the state's write lock: header
  // check, body decode, apply. A decode failure leaves the state unchanged.
  virtual Result<void, LanvikError> fold_locked(uint64_t log_seq, std::span<const uint8_t> payload) = 0;

 private:
  friend struct FoldRun;

  // The apply step; false when the fold must stop. A writer folding its
  // own entries (`by_fold` false) leaves an entry that would stop the fold
  // to the fold, which meets and counts it.
  bool apply(uint64_t log_seq, std::span<const uint8_t> payload, bool by_fold);
  // fold_pending after this core appended `payloads` at `first` and on:
  // applies them as they are when they are next, else reads the log.
  void help_fold(uint64_t first, std::span<const std::span<const uint8_t>> payloads);
  void raise_origin(std::span<const uint8_t> payload);
  void on_fold_end();
  void set_waker(rt::Notify n);
  void wake_fold() const;

  std::shared_ptr<vopex::VopexFile> file_;
  rt::Handle runtime_;
  const uint64_t origin_hash_;
  std::atomic<uint64_t> origin_counter_;
  const uint64_t start_seq_;
  const FoldErrorPolicy policy_;
  mutable std::shared_mutex state_mu_;
  std::atomic<uint64_t> applied_seq_;
  std::atomic<uint64_t> folded_through_;
  std::atomic<uint64_t> fold_errors_{0};
  std::atomic<uint64_t> retention_gaps_{0};
  rt::Notify applied_notify_;
  // The fold's current tail notifier: close() and the core's end wake it,
  // so the fold, which registers on it before it checks `closed` and its
  // weak reference, sees them at its next wait.
  mutable std::mutex waker_mu_;
  rt::Notify waker_;
  std::optional<rt::Semaphore> wait_permits_;
  std::atomic<uint64_t> token_waits_{0}, token_timeouts_{0}, token_saturated_{0}, token_wrong_origin_{0},
      token_wait_ns_{0};
  std::atomic<bool> running_{true};
  std::atomic<bool> closed_{false};
  // Kept unread so that new subscriptions can be made from it. The only
  // sender sends each applied entry under the state lock and is dropped
  // when the fold ends (or with the core), which closes the broadcast.
  rt::broadcast::Receiver<uint64_t> applied_source_;
  std::optional<rt::broadcast::Sender<uint64_t>> applied_tx_;  // under state_mu_
};

// The start position resolved against `file`: LiveTail reads next_seq.
uint64_t resolve_start(const StartPosition& p, const vopex::VopexFile& file);

// Opens (or joins) the store's channel file through the manager; a bad
// channel name fails as VopexError::Channel with the name error's text.
Result<std::shared_ptr<vopex::VopexFile>, LanvikError> open_channel_file(const vopex::Vopex& vopex,
                                                                         std::string_view channel,
                                                                         const vopex::VopexFileConfig& config);

// The replay wait of every store's open: when the file held n > 0 entries,
// waits until entry n - 1 is folded; FoldStoppedBefore otherwise.
rt::Task<Result<void, LanvikError>> await_replay(std::shared_ptr<AdapterCore> core);

}  // namespace zor::lanvik
