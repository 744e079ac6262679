#include "lanvik/bundle.h"

#include "base/compact.h"
#include "lanvik/codec_text.h"

namespace zor::lanvik {

std::string ZorDbError::display() const {
  switch (kind) {
    case Kind::Adapter:
      return "lanvik: " + adapter.display();
    case Kind::ModelNotIncluded:
      return "model '" + text + "' was not included in this ZorDb";
    case Kind::Snapshot:
      return "snapshot: " + text;
    case Kind::NoModels:
      return "ZorDb must include at least one model; call with_tasks() or with_memories()";
  }
  return "snapshot: " + text;
}

namespace {

void write_entry(CompactWriter& w, const std::optional<BundleEntry>& e) {
  w.write_option(e, [](CompactWriter& ww, const BundleEntry& v) {
    ww.write_bytes(v.state_bytes);
    ww.write_option(v.last_seq, [](CompactWriter& www, uint64_t s) { www.write_u64(s); });
  });
}

Result<std::optional<BundleEntry>, CompactError> read_entry(CompactReader& r) {
  return r.read_option([](CompactReader& rr) -> Result<BundleEntry, CompactError> {
    auto bytes = ZOR_TRY(rr.read_bytes());
    auto last = ZOR_TRY(rr.read_option([](CompactReader& r3) { return r3.read_u64(); }));
    return BundleEntry{std::vector<uint8_t>(bytes.begin(), bytes.end()), last};
  });
}

ZorDbError wrap_snapshot_error(const char* what, const LanvikError& e) {
  return ZorDbError::snapshot(std::string(what) + e.display());
}

}  // namespace

std::vector<uint8_t> encode_bundle(const Bundle& b) {
  std::vector<uint8_t> out;
  CompactWriter w(out);
  write_entry(w, b.tasks);
  write_entry(w, b.memories);
  return out;
}

Result<Bundle, ZorDbError> decode_bundle(std::span<const uint8_t> bytes) {
  CompactReader r(bytes);
  auto fail = [](const CompactError& e) { return ZorDbError::snapshot("decode bundle: " + codec_message(e)); };
  Bundle b;
  auto t = read_entry(r);
  if (!t) return Err(fail(t.error()));
  b.tasks = std::move(*t);
  auto m = read_entry(r);
  if (!m) return Err(fail(m.error()));
  b.memories = std::move(*m);
  return b;
}

rt::Task<Result<ZorDb, ZorDbError>> ZorDb::open(vopex::Vopex vopex, ZorDbOptions options, rt::Handle tasks_runtime,
                                               rt::Handle memories_runtime) {
  auto empty = encode_bundle(Bundle{});
  auto opening = open_from_snapshot(std::move(vopex), std::move(empty), options, std::move(tasks_runtime),
                                    std::move(memories_runtime));
  co_return co_await std::move(opening);
}

rt::Task<Result<ZorDb, ZorDbError>> ZorDb::open_from_snapshot(vopex::Vopex vopex, std::vector<uint8_t> bundle,
                                                             ZorDbOptions options, rt::Handle tasks_runtime,
                                                             rt::Handle memories_runtime) {
  using Out = Result<ZorDb, ZorDbError>;
  auto decoded = decode_bundle(bundle);
  if (!decoded) co_return Out(Err(std::move(decoded.error())));
  ZorDb db;
  if (options.with_tasks) {
    Result<TasksAdapter, LanvikError> t = Err(LanvikError::adapter_closed());
    if (decoded->tasks) {
      auto o = TasksAdapter::open_from_snapshot(vopex, options.origin_hash, std::move(decoded->tasks->state_bytes),
                                                decoded->tasks->last_seq, options.persistent, tasks_runtime);
      t = co_await std::move(o);
    } else {
      auto o = TasksAdapter::open(vopex, options.origin_hash, options.persistent, tasks_runtime);
      t = co_await std::move(o);
    }
    if (!t) co_return Out(Err(ZorDbError::of(std::move(t.error()))));
    db.tasks_.emplace(std::move(*t));
  }
  if (options.with_memories) {
    Result<MemoriesAdapter, LanvikError> m = Err(LanvikError::adapter_closed());
    if (decoded->memories) {
      auto o = MemoriesAdapter::open_from_snapshot(vopex, options.origin_hash,
                                                   std::move(decoded->memories->state_bytes),
                                                   decoded->memories->last_seq, options.persistent, memories_runtime);
      m = co_await std::move(o);
    } else {
      auto o = MemoriesAdapter::open(vopex, options.origin_hash, options.persistent, memories_runtime);
      m = co_await std::move(o);
    }
    if (!m) {
      db.close();  // a store opened before stays closed
      co_return Out(Err(ZorDbError::of(std::move(m.error()))));
    }
    db.memories_.emplace(std::move(*m));
  }
  co_return Out(std::move(db));
}

Result<std::vector<uint8_t>, ZorDbError> ZorDb::snapshot() const {
  Bundle b;
  if (tasks_) {
    auto s = tasks_->snapshot();
    if (!s) return Err(wrap_snapshot_error("snapshot tasks: ", s.error()));
    b.tasks = BundleEntry{std::move(s->bytes), s->last_seq};
  }
  if (memories_) {
    auto s = memories_->snapshot();
    if (!s) return Err(wrap_snapshot_error("snapshot memories: ", s.error()));
    b.memories = BundleEntry{std::move(s->bytes), s->last_seq};
  }
  return encode_bundle(b);
}

Result<TasksAdapter, ZorDbError> ZorDb::require_tasks() const {
  if (!tasks_) return Err(ZorDbError::model_not_included("tasks"));
  return *tasks_;
}

Result<MemoriesAdapter, ZorDbError> ZorDb::require_memories() const {
  if (!memories_) return Err(ZorDbError::model_not_included("memories"));
  return *memories_;
}

void ZorDb::close() const {
  if (tasks_) tasks_->close();
  if (memories_) memories_->close();
}

}  // namespace zor::lanvik
