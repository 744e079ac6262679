#include "lanvik/tasks.h"

#include "lanvik/codec_text.h"
#include "lanvik/event_meta.h"
#include "lanvik/store_open.h"

namespace zor::lanvik {

namespace {

enum : uint8_t { kCreated = 1, kRenamed = 2, kCompleted = 3, kTaskDeleted = 4 };
// Room for a typical event, so most writes allocate once.
constexpr size_t kTaskReserve = 152;
// A restore pre-sizes for at most this many entries, whatever the count says.
constexpr size_t kTaskPresize = 16'384;
// The fewest bytes one stored task takes: key, id, title, status and the two
// instants, a byte each at the least.
constexpr size_t kMinTaskBytes = 6;

}  // namespace

TasksCore::TasksCore(std::shared_ptr<vopex::VopexFile> file, rt::Handle runtime, uint64_t origin_hash,
                     uint64_t next_origin_seq, uint64_t start_seq, const AdapterOptions& options, State initial)
    : AdapterCore(std::move(file), std::move(runtime), origin_hash, next_origin_seq, start_seq, options),
      state(std::move(initial)) {}

Result<void, LanvikError> TasksCore::fold_locked(uint64_t log_seq, std::span<const uint8_t> payload) {
  const EventMeta meta = ZOR_TRY(check_event("tasks", log_seq, payload));
  CompactReader r(payload.subspan(kEventMetaLen));
  // Every field is decoded before the state is touched.
  auto id = r.read_u64();
  switch (meta.kind) {
    case kCreated:
    case kRenamed: {
      if (!id) return body_fault(id.error());
      auto title = r.read_str();
      if (!title) return body_fault(title.error());
      auto now = r.read_u64();
      if (!now) return body_fault(now.error());
      if (meta.kind == kCreated) {
        state.insert_or_assign(*id, Task{*id, std::string(*title), TaskStatus::Pending, *now, *now});
      } else if (auto it = state.find(*id); it != state.end()) {
        it->second.title.assign(*title);
        it->second.updated_ns = *now;
      }
      return {};
    }
    case kCompleted: {
      if (!id) return body_fault(id.error());
      auto now = r.read_u64();
      if (!now) return body_fault(now.error());
      if (auto it = state.find(*id); it != state.end()) {
        it->second.status = TaskStatus::Completed;
        it->second.updated_ns = *now;
      }
      return {};
    }
    case kTaskDeleted:
      if (!id) return body_fault(id.error());
      state.erase(*id);
      return {};
    default:
      return {};  // a kind this store does not know
  }
}

void TasksCore::encode_state(const State& s, std::vector<uint8_t>& out) {
  CompactWriter w(out);
  w.write_len(s.size());
  for (const auto& [key, t] : s) {
    w.write_u64(key);
    w.write_u64(t.id);
    w.write_str(t.title);
    w.write_tag(static_cast<uint32_t>(t.status));
    w.write_u64(t.created_ns);
    w.write_u64(t.updated_ns);
  }
}

Result<TasksCore::State, CompactError> TasksCore::decode_state(std::span<const uint8_t> body) {
  CompactReader r(body);
  const uint64_t count = ZOR_TRY(r.read_len());
  // A count the bytes left cannot hold is refused before anything is sized by it.
  if (count > r.remaining() / kMinTaskBytes) return Err(CompactError::of(CompactError::Kind::UnexpectedEnd));
  State s;
  s.reserve(count < kTaskPresize ? static_cast<size_t>(count) : kTaskPresize);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t key = ZOR_TRY(r.read_u64());
    Task t;
    t.id = ZOR_TRY(r.read_u64());
    t.title = ZOR_TRY(r.read_string());
    const uint32_t status = ZOR_TRY(r.read_tag());
    if (status > 1) return Err(CompactError::unknown_variant(status));
    t.status = static_cast<TaskStatus>(status);
    t.created_ns = ZOR_TRY(r.read_u64());
    t.updated_ns = ZOR_TRY(r.read_u64());
    s.insert_or_assign(key, std::move(t));
  }
  return s;
}

rt::Task<Result<TasksAdapter, LanvikError>> TasksAdapter::open(vopex::Vopex vopex, uint64_t origin_hash,
                                                              bool persistent, rt::Handle runtime) {
  auto opening = open_store<TasksCore>(kSpec, std::move(vopex), origin_hash, persistent, std::move(runtime));
  auto core = co_await std::move(opening);
  if (!core) co_return Err(std::move(core.error()));
  co_return TasksAdapter(std::move(*core));
}

rt::Task<Result<TasksAdapter, LanvikError>> TasksAdapter::open_from_snapshot(vopex::Vopex vopex, uint64_t origin_hash,
                                                                            std::vector<uint8_t> bytes,
                                                                            std::optional<uint64_t> last_seq,
                                                                            bool persistent, rt::Handle runtime) {
  auto opening = restore_store<TasksCore>(kSpec, std::move(vopex), origin_hash, std::move(bytes), last_seq,
                                          persistent, true, std::move(runtime));
  auto core = co_await std::move(opening);
  if (!core) co_return Err(std::move(core.error()));
  co_return TasksAdapter(std::move(*core));
}

Result<uint64_t, LanvikError> TasksAdapter::create(uint64_t id, std::string_view title, uint64_t now_ns) const {
  return core_->append_event(kCreated, kTaskReserve, [&](std::vector<uint8_t>& out) {
    CompactWriter w(out);
    w.write_u64(id);
    w.write_str(title);
    w.write_u64(now_ns);
  });
}

Result<uint64_t, LanvikError> TasksAdapter::rename(uint64_t id, std::string_view new_title, uint64_t now_ns) const {
  return core_->append_event(kRenamed, kTaskReserve, [&](std::vector<uint8_t>& out) {
    CompactWriter w(out);
    w.write_u64(id);
    w.write_str(new_title);
    w.write_u64(now_ns);
  });
}

Result<uint64_t, LanvikError> TasksAdapter::complete(uint64_t id, uint64_t now_ns) const {
  return core_->append_event(kCompleted, kTaskReserve, [&](std::vector<uint8_t>& out) {
    CompactWriter w(out);
    w.write_u64(id);
    w.write_u64(now_ns);
  });
}

Result<uint64_t, LanvikError> TasksAdapter::remove(uint64_t id) const {
  return core_->append_event(kTaskDeleted, kTaskReserve, [&](std::vector<uint8_t>& out) { CompactWriter(out).write_u64(id); });
}

Result<Snapshot, LanvikError> TasksAdapter::snapshot() const { return snapshot_core(*core_); }

size_t TasksAdapter::count() const {
  std::shared_lock lk(core_->state_lock());
  return core_->state.size();
}

std::optional<Task> TasksAdapter::get(uint64_t id) const {
  std::shared_lock lk(core_->state_lock());
  auto it = core_->state.find(id);
  if (it == core_->state.end()) return std::nullopt;
  return it->second;
}

std::vector<Task> TasksAdapter::list_tasks(const TasksFilter& f) const {
  std::shared_lock lk(core_->state_lock());
  return evaluate(f, core_->state);
}

TaskWatchStream TasksAdapter::watch_tasks(TasksFilter f) const { return start_watch<Task>(core_, std::move(f)); }

std::pair<std::vector<Task>, TaskWatchStream> TasksAdapter::snapshot_and_watch_tasks(TasksFilter f) const {
  return snapshot_and_watch<Task>(core_, std::move(f));
}

rt::Task<Result<void, WaitStopped>> TasksAdapter::wait_for_seq(uint64_t seq) const {
  return AdapterCore::wait_for_seq(core_, seq);
}

rt::Task<Result<void, TokenWaitError>> TasksAdapter::wait_for_token(WriteToken token, Duration deadline) const {
  return AdapterCore::wait_for_token(core_, token, deadline);
}

}  // namespace zor::lanvik
