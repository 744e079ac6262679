// The workflow store: workflow tasks with a lifecycle, a step cursor, an
// attempt counter, cancellation requests and parent/child links, folded from
// the channel "lanvik/workflow". The store records the lifecycle; callers
// drive it.
//
// Event bodies (after the 24-byte header), compact encoding:
//   1 WorkflowSubmitted        id
//   2 WorkflowTransitioned     id, status (one byte 0..5, read as a varint index)
//   3 WorkflowAdvanced         id
//   4 WorkflowRetried          id
//   5 WorkflowDeleted          id
//   6 WorkflowCancelRequested  id
//   7 WorkflowLinked           parent id, child id
// State body: tasks (count; id, step, status, attempts), cancel_requested
// (count; ids), children (count; parent, list length, child ids), parent
// (count; child, parent), each in its collection's iteration order.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/compact.h"
#include "lanvik/adapter.h"
#include "lanvik/snapshot.h"

namespace zor::lanvik {

enum class WorkflowStatus : uint8_t { Submitted = 0, Running = 1, Waiting = 2, Blocked = 3, Done = 4, Failed = 5 };

// "submitted", "running", "waiting", "blocked", "done", "failed".
const char* workflow_status_text(WorkflowStatus s);
std::optional<WorkflowStatus> parse_workflow_status(std::string_view text);
inline bool is_terminal(WorkflowStatus s) { return s == WorkflowStatus::Done || s == WorkflowStatus::Failed; }

struct WorkflowTaskState {
  uint32_t step = 0;      // saturating at u32 max
  WorkflowStatus status = WorkflowStatus::Submitted;
  uint32_t attempts = 0;  // at the current step; saturating
  friend bool operator==(const WorkflowTaskState&, const WorkflowTaskState&) = default;
};

// Four independent collections: a link, a cancellation or a child list may
// name an id that has no task.
struct WorkflowState {
  boost::unordered_flat_map<uint64_t, WorkflowTaskState> tasks;
  boost::unordered_flat_set<uint64_t> cancel_requested;
  boost::unordered_flat_map<uint64_t, std::vector<uint64_t>> children;  // link order, no duplicates
  boost::unordered_flat_map<uint64_t, uint64_t> parent;                 // child -> most recent parent
};

// `id`, then its descendants breadth-first (children in link order), each
// once: the set a delete removes.
std::vector<uint64_t> subtree_of(const WorkflowState& s, uint64_t id);

struct WorkflowStatusCounts {
  uint64_t submitted = 0, running = 0, waiting = 0, blocked = 0, done = 0, failed = 0;
  friend bool operator==(const WorkflowStatusCounts&, const WorkflowStatusCounts&) = default;
};

struct ShardGroup {
  std::optional<uint64_t> parent;  // when present, submitted tasks are linked under it
  std::vector<uint64_t> shards;    // order kept, duplicates allowed
  uint64_t reduce = 0;
};

struct JoinResult {
  enum class Kind : uint8_t { Submitted, AlreadySubmitted, Pending, Failed };
  Kind kind = Kind::Pending;
  uint64_t seq = 0;              // Submitted: the last append
  std::vector<uint64_t> failed;  // Failed: the failed shards in group order
  // "submitted", "already_submitted", "pending", "failed".
  const char* text() const;
};

// One write of a batch (WorkflowAdapter::write_batch).
struct WorkflowWrite {
  enum class Kind : uint8_t { Submit, Transition };
  Kind kind = Kind::Submit;
  uint64_t id = 0;
  WorkflowStatus to = WorkflowStatus::Submitted;  // Transition
};

class WorkflowCore final : public AdapterCore {
 public:
  using State = WorkflowState;
  WorkflowCore(std::shared_ptr<vopex::VopexFile> file, rt::Handle runtime, uint64_t origin_hash,
               uint64_t next_origin_seq, uint64_t start_seq, const AdapterOptions& options, State initial);

  static Result<State, CompactError> decode_state(std::span<const uint8_t> body);
  static void encode_state(const State& s, std::vector<uint8_t>& out);

  State state;  // written by the fold (or a writer folding its own entries), under state_lock()

 protected:
  Result<void, LanvikError> fold_locked(uint64_t log_seq, std::span<const uint8_t> payload) override;
};

class WorkflowAdapter {
 public:
  static constexpr StoreSpec kSpec{"lanvik/workflow", "workflow", false};

  // Replays the channel into an empty state; reads no checkpoint.
  static rt::Task<Result<WorkflowAdapter, LanvikError>> open(vopex::Vopex vopex, uint64_t origin_hash,
                                                            bool persistent, rt::Handle runtime);
  // Folds the entries after last_seq (all when none) over the snapshot's
  // state; writes no checkpoint.
  static rt::Task<Result<WorkflowAdapter, LanvikError>> open_from_snapshot(vopex::Vopex vopex, uint64_t origin_hash,
                                                                          std::vector<uint8_t> bytes,
                                                                          std::optional<uint64_t> last_seq,
                                                                          bool persistent, rt::Handle runtime);

  Result<uint64_t, LanvikError> submit(uint64_t id) const;
  Result<uint64_t, LanvikError> transition(uint64_t id, WorkflowStatus to) const;
  Result<uint64_t, LanvikError> start(uint64_t id) const { return transition(id, WorkflowStatus::Running); }
  Result<uint64_t, LanvikError> wait(uint64_t id) const { return transition(id, WorkflowStatus::Waiting); }
  Result<uint64_t, LanvikError> block(uint64_t id) const { return transition(id, WorkflowStatus::Blocked); }
  Result<uint64_t, LanvikError> complete(uint64_t id) const { return transition(id, WorkflowStatus::Done); }
  Result<uint64_t, LanvikError> fail(uint64_t id) const { return transition(id, WorkflowStatus::Failed); }
  Result<uint64_t, LanvikError> advance(uint64_t id) const;
  Result<uint64_t, LanvikError> retry(uint64_t id) const;
  Result<uint64_t, LanvikError> remove(uint64_t id) const;  // the delete writer
  Result<uint64_t, LanvikError> link(uint64_t parent, uint64_t child) const;
  Result<uint64_t, LanvikError> request_cancel(uint64_t id) const;

  // Appends `writes` in order as one batch: consecutive entries, all or
  // nothing, committed by one sync. With `expected`, only when the log's
  // next sequence number is `expected` (SeqMismatch otherwise). Returns the
  // last entry's log sequence number; `writes` must not be empty. `fold`
  // as for AdapterCore::append_events.
  Result<uint64_t, LanvikError> write_batch(std::span<const WorkflowWrite> writes,
                                            std::optional<uint64_t> expected = std::nullopt, bool fold = true) const;

  // Submits every shard (linked under the parent when there is one); the
  // last append's sequence number, 0 for no shards. Not atomic.
  Result<uint64_t, LanvikError> fan_out(const ShardGroup& g) const;
  // Decides on the folded state, then writes. Not atomic; a repeated join
  // sees "already_submitted" only once the reduce task is folded.
  Result<JoinResult, LanvikError> try_join(const ShardGroup& g) const;

  std::optional<WorkflowTaskState> get(uint64_t id) const;
  bool is_cancel_requested(uint64_t id) const;
  std::vector<uint64_t> subtree(uint64_t id) const;
  WorkflowStatusCounts status_counts() const;
  Result<Snapshot, LanvikError> snapshot() const;

  rt::Task<Result<void, WaitStopped>> wait_for_seq(uint64_t seq) const;
  void close() const { core_->close(); }
  bool is_running() const { return core_->is_running(); }
  const std::shared_ptr<WorkflowCore>& core() const { return core_; }

 private:
  explicit WorkflowAdapter(std::shared_ptr<WorkflowCore> c) : core_(std::move(c)) {}
  Result<uint64_t, LanvikError> write_id(uint8_t kind, uint64_t id) const;
  std::shared_ptr<WorkflowCore> core_;
};

}  // namespace zor::lanvik
