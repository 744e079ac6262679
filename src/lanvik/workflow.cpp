#include "lanvik/workflow.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in the restore coroutine (a known false positive: both sides are
// awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <deque>

#include "lanvik/codec_text.h"
#include "lanvik/event_meta.h"
#include "lanvik/store_open.h"
#include "lanvik/workflow_queries.h"

namespace zor::lanvik {

namespace {

enum : uint8_t {
  kSubmitted = 1,
  kTransitioned = 2,
  kAdvanced = 3,
  kRetried = 4,
  kWorkflowDeleted = 5,
  kCancelRequested = 6,
  kLinked = 7,
};
constexpr size_t kWorkflowReserve = 88;

constexpr const char* kStatusTexts[] = {"submitted", "running", "waiting", "blocked", "done", "failed"};

// Restores never trust a count for memory: each collection is pre-sized for
// at most these many elements and grows as elements arrive.
constexpr size_t kTasksPresize = 43'690;
constexpr size_t kCancelPresize = 131'072;
constexpr size_t kChildrenPresize = 32'768;
constexpr size_t kChildListPresize = 131'072;
constexpr size_t kParentPresize = 65'536;

size_t presize(uint64_t count, size_t cap) { return count < cap ? static_cast<size_t>(count) : cap; }

Result<WorkflowStatus, CompactError> read_status(CompactReader& r) {
  const uint32_t v = ZOR_TRY(r.read_tag());
  if (v > 5) return Err(CompactError::unknown_variant(v));
  return static_cast<WorkflowStatus>(v);
}

uint32_t saturating_inc(uint32_t v) { return v == UINT32_MAX ? v : v + 1; }

void apply_delete(WorkflowState& s, uint64_t id) {
  const auto doomed = subtree_of(s, id);
  if (auto p = s.parent.find(id); p != s.parent.end()) {
    if (auto list = s.children.find(p->second); list != s.children.end()) std::erase(list->second, id);
  }
  for (uint64_t d : doomed) {
    s.tasks.erase(d);
    s.cancel_requested.erase(d);
    s.children.erase(d);
    s.parent.erase(d);
  }
}

void apply_link(WorkflowState& s, uint64_t parent, uint64_t child) {
  auto& list = s.children[parent];
  if (std::find(list.begin(), list.end(), child) == list.end()) list.push_back(child);
  s.parent.insert_or_assign(child, parent);
}

}  // namespace

const char* workflow_status_text(WorkflowStatus s) { return kStatusTexts[static_cast<size_t>(s)]; }

std::optional<WorkflowStatus> parse_workflow_status(std::string_view text) {
  for (size_t i = 0; i < std::size(kStatusTexts); ++i) {
    if (text == kStatusTexts[i]) return static_cast<WorkflowStatus>(i);
  }
  return std::nullopt;
}

const char* JoinResult::text() const {
  switch (kind) {
    case Kind::Submitted:
      return "submitted";
    case Kind::AlreadySubmitted:
      return "already_submitted";
    case Kind::Pending:
      return "pending";
    case Kind::Failed:
      return "failed";
  }
  return "pending";
}

std::vector<uint64_t> subtree_of(const WorkflowState& s, uint64_t id) {
  std::vector<uint64_t> out{id};
  // The start counts as visited, so a link back to it lists it once.
  boost::unordered_flat_set<uint64_t> seen{id};
  std::deque<uint64_t> queue;
  if (auto c = s.children.find(id); c != s.children.end()) queue.assign(c->second.begin(), c->second.end());
  while (!queue.empty()) {
    const uint64_t next = queue.front();
    queue.pop_front();
    if (!seen.insert(next).second) continue;
    out.push_back(next);
    if (auto c = s.children.find(next); c != s.children.end()) queue.insert(queue.end(), c->second.begin(), c->second.end());
  }
  return out;
}

WorkflowCore::WorkflowCore(std::shared_ptr<vopex::VopexFile> file, rt::Handle runtime, uint64_t origin_hash,
                           uint64_t next_origin_seq, uint64_t start_seq, const AdapterOptions& options, State initial)
    : AdapterCore(std::move(file), std::move(runtime), origin_hash, next_origin_seq, start_seq, options),
      state(std::move(initial)) {}

Result<void, LanvikError> WorkflowCore::fold_locked(uint64_t log_seq, std::span<const uint8_t> payload) {
  const EventMeta meta = ZOR_TRY(check_event("workflow", log_seq, payload));
  if (meta.kind < kSubmitted || meta.kind > kLinked) return {};
  CompactReader r(payload.subspan(kEventMetaLen));
  auto fault = [](const CompactError& e) { return Err(LanvikError::decode(codec_message(e))); };
  auto id = r.read_u64();
  if (!id) return fault(id.error());
  WorkflowState& s = state;
  switch (meta.kind) {
    case kSubmitted:
      s.tasks.insert_or_assign(*id, WorkflowTaskState{});
      s.cancel_requested.erase(*id);
      return {};
    case kTransitioned: {
      auto to = read_status(r);
      if (!to) return fault(to.error());
      if (auto t = s.tasks.find(*id); t != s.tasks.end() && !is_terminal(t->second.status)) t->second.status = *to;
      return {};
    }
    case kAdvanced:
      if (auto t = s.tasks.find(*id); t != s.tasks.end()) {
        t->second.step = saturating_inc(t->second.step);
        t->second.attempts = 0;
      }
      return {};
    case kRetried:
      if (auto t = s.tasks.find(*id); t != s.tasks.end() && t->second.status != WorkflowStatus::Done) {
        t->second.attempts = saturating_inc(t->second.attempts);
        t->second.status = WorkflowStatus::Running;
      }
      return {};
    case kWorkflowDeleted:
      apply_delete(s, *id);
      return {};
    case kCancelRequested:
      s.cancel_requested.insert(*id);
      return {};
    default: {  // kLinked: parent, then child
      auto child = r.read_u64();
      if (!child) return fault(child.error());
      apply_link(s, *id, *child);
      return {};
    }
  }
}

void WorkflowCore::encode_state(const State& s, std::vector<uint8_t>& out) {
  CompactWriter w(out);
  w.write_len(s.tasks.size());
  for (const auto& [id, t] : s.tasks) {
    w.write_u64(id);
    w.write_u32(t.step);
    w.write_u8(static_cast<uint8_t>(t.status));
    w.write_u32(t.attempts);
  }
  w.write_len(s.cancel_requested.size());
  for (uint64_t id : s.cancel_requested) w.write_u64(id);
  w.write_len(s.children.size());
  for (const auto& [id, list] : s.children) {
    w.write_u64(id);
    w.write_len(list.size());
    for (uint64_t c : list) w.write_u64(c);
  }
  w.write_len(s.parent.size());
  for (const auto& [child, parent] : s.parent) {
    w.write_u64(child);
    w.write_u64(parent);
  }
}

Result<WorkflowCore::State, CompactError> WorkflowCore::decode_state(std::span<const uint8_t> body) {
  CompactReader r(body);
  State s;
  const uint64_t ntasks = ZOR_TRY(r.read_len());
  s.tasks.reserve(presize(ntasks, kTasksPresize));
  for (uint64_t i = 0; i < ntasks; ++i) {
    const uint64_t id = ZOR_TRY(r.read_u64());
    WorkflowTaskState t;
    t.step = ZOR_TRY(r.read_u32());
    t.status = ZOR_TRY(read_status(r));
    t.attempts = ZOR_TRY(r.read_u32());
    s.tasks.insert_or_assign(id, t);
  }
  const uint64_t ncancel = ZOR_TRY(r.read_len());
  if (ncancel <= r.remaining()) s.cancel_requested.reserve(presize(ncancel, kCancelPresize));
  for (uint64_t i = 0; i < ncancel; ++i) s.cancel_requested.insert(ZOR_TRY(r.read_u64()));
  const uint64_t nchildren = ZOR_TRY(r.read_len());
  s.children.reserve(presize(nchildren, kChildrenPresize));
  for (uint64_t i = 0; i < nchildren; ++i) {
    const uint64_t id = ZOR_TRY(r.read_u64());
    const uint64_t n = ZOR_TRY(r.read_len());
    std::vector<uint64_t> list;
    if (n <= r.remaining()) list.reserve(presize(n, kChildListPresize));
    for (uint64_t j = 0; j < n; ++j) list.push_back(ZOR_TRY(r.read_u64()));
    s.children.insert_or_assign(id, std::move(list));
  }
  const uint64_t nparent = ZOR_TRY(r.read_len());
  s.parent.reserve(presize(nparent, kParentPresize));
  for (uint64_t i = 0; i < nparent; ++i) {
    const uint64_t child = ZOR_TRY(r.read_u64());
    const uint64_t parent = ZOR_TRY(r.read_u64());
    s.parent.insert_or_assign(child, parent);
  }
  return s;
}

rt::Task<Result<WorkflowAdapter, LanvikError>> WorkflowAdapter::open(vopex::Vopex vopex, uint64_t origin_hash,
                                                                    bool persistent, rt::Handle runtime) {
  auto opening = open_store<WorkflowCore>(kSpec, std::move(vopex), origin_hash, persistent, std::move(runtime));
  auto core = co_await std::move(opening);
  if (!core) co_return Err(std::move(core.error()));
  co_return WorkflowAdapter(std::move(*core));
}

rt::Task<Result<WorkflowAdapter, LanvikError>> WorkflowAdapter::open_from_snapshot(
    vopex::Vopex vopex, uint64_t origin_hash, std::vector<uint8_t> bytes, std::optional<uint64_t> last_seq,
    bool persistent, rt::Handle runtime) {
  auto opening = restore_store<WorkflowCore>(kSpec, std::move(vopex), origin_hash, std::move(bytes), last_seq,
                                             persistent, false, std::move(runtime));
  auto core = co_await std::move(opening);
  if (!core) co_return Err(std::move(core.error()));
  co_return WorkflowAdapter(std::move(*core));
}

namespace {

void id_body(std::vector<uint8_t>& out, uint64_t id) { CompactWriter(out).write_u64(id); }

void transition_body(std::vector<uint8_t>& out, uint64_t id, WorkflowStatus to) {
  CompactWriter w(out);
  w.write_u64(id);
  w.write_u8(static_cast<uint8_t>(to));
}

}  // namespace

Result<uint64_t, LanvikError> WorkflowAdapter::write_id(uint8_t kind, uint64_t id) const {
  return core_->append_event(kind, kWorkflowReserve, [&](std::vector<uint8_t>& out) { id_body(out, id); });
}

Result<uint64_t, LanvikError> WorkflowAdapter::submit(uint64_t id) const { return write_id(kSubmitted, id); }
Result<uint64_t, LanvikError> WorkflowAdapter::advance(uint64_t id) const { return write_id(kAdvanced, id); }
Result<uint64_t, LanvikError> WorkflowAdapter::retry(uint64_t id) const { return write_id(kRetried, id); }
Result<uint64_t, LanvikError> WorkflowAdapter::remove(uint64_t id) const { return write_id(kWorkflowDeleted, id); }
Result<uint64_t, LanvikError> WorkflowAdapter::request_cancel(uint64_t id) const {
  return write_id(kCancelRequested, id);
}

Result<uint64_t, LanvikError> WorkflowAdapter::transition(uint64_t id, WorkflowStatus to) const {
  return core_->append_event(kTransitioned, kWorkflowReserve,
                             [&](std::vector<uint8_t>& out) { transition_body(out, id, to); });
}

Result<uint64_t, LanvikError> WorkflowAdapter::write_batch(std::span<const WorkflowWrite> writes,
                                                           std::optional<uint64_t> expected, bool fold) const {
  std::vector<Bytes> events;
  events.reserve(writes.size());
  for (const WorkflowWrite& w : writes) {
    if (w.kind == WorkflowWrite::Kind::Submit) {
      events.push_back(core_->make_event(kSubmitted, kWorkflowReserve, [&](std::vector<uint8_t>& out) { id_body(out, w.id); }));
    } else {
      events.push_back(core_->make_event(kTransitioned, kWorkflowReserve,
                                         [&](std::vector<uint8_t>& out) { transition_body(out, w.id, w.to); }));
    }
  }
  return core_->append_events(events, expected, fold);
}

Result<uint64_t, LanvikError> WorkflowAdapter::link(uint64_t parent, uint64_t child) const {
  return core_->append_event(kLinked, kWorkflowReserve, [&](std::vector<uint8_t>& out) {
    CompactWriter w(out);
    w.write_u64(parent);
    w.write_u64(child);
  });
}

Result<uint64_t, LanvikError> WorkflowAdapter::fan_out(const ShardGroup& g) const {
  uint64_t last = 0;
  for (uint64_t shard : g.shards) {
    last = ZOR_TRY(submit(shard));
    if (g.parent) last = ZOR_TRY(link(*g.parent, shard));
  }
  return last;
}

Result<JoinResult, LanvikError> WorkflowAdapter::try_join(const ShardGroup& g) const {
  JoinResult out;
  bool reduce_known = false;
  size_t done = 0;
  {
    std::shared_lock lk(core_->state_lock());
    const auto& tasks = core_->state.tasks;
    reduce_known = tasks.contains(g.reduce);
    for (uint64_t shard : g.shards) {
      auto t = tasks.find(shard);
      if (t == tasks.end()) continue;
      if (t->second.status == WorkflowStatus::Failed) out.failed.push_back(shard);
      if (t->second.status == WorkflowStatus::Done) ++done;
    }
  }
  if (reduce_known) {
    out.kind = JoinResult::Kind::AlreadySubmitted;
    out.failed.clear();
    return out;
  }
  if (!out.failed.empty()) {
    out.kind = JoinResult::Kind::Failed;
    return out;
  }
  if (done < g.shards.size()) {
    out.kind = JoinResult::Kind::Pending;
    return out;
  }
  out.kind = JoinResult::Kind::Submitted;
  out.seq = ZOR_TRY(submit(g.reduce));
  if (g.parent) out.seq = ZOR_TRY(link(*g.parent, g.reduce));
  return out;
}

std::optional<WorkflowTaskState> WorkflowAdapter::get(uint64_t id) const { return workflow_get(*core_, id); }
bool WorkflowAdapter::is_cancel_requested(uint64_t id) const { return workflow_is_cancel_requested(*core_, id); }
std::vector<uint64_t> WorkflowAdapter::subtree(uint64_t id) const { return workflow_subtree(*core_, id); }
WorkflowStatusCounts WorkflowAdapter::status_counts() const { return workflow_status_counts(*core_); }
Result<Snapshot, LanvikError> WorkflowAdapter::snapshot() const { return workflow_snapshot(*core_); }

rt::Task<Result<void, WaitStopped>> WorkflowAdapter::wait_for_seq(uint64_t seq) const {
  return AdapterCore::wait_for_seq(core_, seq);
}

// ---- the shared queries ----

WorkflowStatusCounts workflow_status_counts(const WorkflowCore& core) {
  WorkflowStatusCounts c;
  uint64_t* cells[] = {&c.submitted, &c.running, &c.waiting, &c.blocked, &c.done, &c.failed};
  std::shared_lock lk(core.state_lock());
  for (const auto& [id, t] : core.state.tasks) ++*cells[static_cast<size_t>(t.status)];
  return c;
}

bool workflow_is_cancel_requested(const WorkflowCore& core, uint64_t id) {
  std::shared_lock lk(core.state_lock());
  return core.state.cancel_requested.contains(id);
}

std::optional<WorkflowTaskState> workflow_get(const WorkflowCore& core, uint64_t id) {
  std::shared_lock lk(core.state_lock());
  auto t = core.state.tasks.find(id);
  if (t == core.state.tasks.end()) return std::nullopt;
  return t->second;
}

std::vector<uint64_t> workflow_subtree(const WorkflowCore& core, uint64_t id) {
  std::shared_lock lk(core.state_lock());
  return subtree_of(core.state, id);
}

Result<Snapshot, LanvikError> workflow_snapshot(const WorkflowCore& core) { return snapshot_core(core); }

}  // namespace zor::lanvik
