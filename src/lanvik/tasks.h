// The task store: events on the channel "lanvik/tasks" folded into a map
// from task id to Task.
//
// Event bodies (after the 24-byte header), compact encoding:
//   1 TaskCreated    id, title, now_ns
//   2 TaskRenamed    id, new title, now_ns
//   3 TaskCompleted  id, now_ns
//   4 TaskDeleted    id
// Any other kind is skipped as applied. State body of a snapshot: count, then
// per entry key, id, title, status index, created_ns, updated_ns.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/compact.h"
#include "lanvik/adapter.h"
#include "lanvik/filter.h"
#include "lanvik/records.h"
#include "lanvik/snapshot.h"
#include "lanvik/watch.h"

namespace zor::lanvik {

class TasksCore final : public AdapterCore {
 public:
  using State = TasksState;
  TasksCore(std::shared_ptr<vopex::VopexFile> file, rt::Handle runtime, uint64_t origin_hash, uint64_t next_origin_seq,
            uint64_t start_seq, const AdapterOptions& options, State initial);

  static Result<State, CompactError> decode_state(std::span<const uint8_t> body);
  static void encode_state(const State& s, std::vector<uint8_t>& out);

  State state;  // written by the fold (or a writer folding its own entries), under state_lock()

 protected:
  Result<void, LanvikError> fold_locked(uint64_t log_seq, std::span<const uint8_t> payload) override;
};

using TaskWatchStream = WatchStream<Task>;

// A shared handle; copies share one core.
class TasksAdapter {
 public:
  static constexpr StoreSpec kSpec{"lanvik/tasks", "tasks", true};

  static rt::Task<Result<TasksAdapter, LanvikError>> open(vopex::Vopex vopex, uint64_t origin_hash, bool persistent,
                                                         rt::Handle runtime);
  static rt::Task<Result<TasksAdapter, LanvikError>> open_from_snapshot(vopex::Vopex vopex, uint64_t origin_hash,
                                                                       std::vector<uint8_t> bytes,
                                                                       std::optional<uint64_t> last_seq,
                                                                       bool persistent, rt::Handle runtime);

  Result<uint64_t, LanvikError> create(uint64_t id, std::string_view title, uint64_t now_ns) const;
  Result<uint64_t, LanvikError> rename(uint64_t id, std::string_view new_title, uint64_t now_ns) const;
  Result<uint64_t, LanvikError> complete(uint64_t id, uint64_t now_ns) const;
  Result<uint64_t, LanvikError> remove(uint64_t id) const;  // the delete writer

  Result<Snapshot, LanvikError> snapshot() const;
  size_t count() const;
  // One task by id, under the read lock (a point read-back).
  std::optional<Task> get(uint64_t id) const;
  std::vector<Task> list_tasks(const TasksFilter& f) const;
  TaskWatchStream watch_tasks(TasksFilter f) const;
  std::pair<std::vector<Task>, TaskWatchStream> snapshot_and_watch_tasks(TasksFilter f) const;

  rt::Task<Result<void, WaitStopped>> wait_for_seq(uint64_t seq) const;
  rt::Task<Result<void, TokenWaitError>> wait_for_token(WriteToken token, Duration deadline) const;

  void close() const { core_->close(); }
  bool is_running() const { return core_->is_running(); }
  const std::shared_ptr<TasksCore>& core() const { return core_; }

 private:
  explicit TasksAdapter(std::shared_ptr<TasksCore> c) : core_(std::move(c)) {}
  std::shared_ptr<TasksCore> core_;
};

}  // namespace zor::lanvik
