#include "lanvik/memories.h"

#include "lanvik/codec_text.h"
#include "lanvik/event_meta.h"
#include "lanvik/store_open.h"

namespace zor::lanvik {

namespace {

enum : uint8_t { kStored = 16, kRetagged = 17, kPinned = 18, kUnpinned = 19, kMemoryDeleted = 20 };
constexpr size_t kMemoryReserve = 152;
constexpr size_t kMemoryPresize = 65'536;
// The fewest bytes one stored memory takes: key, id, content, tags, source,
// the two instants and the pin, a byte each at the least.
constexpr size_t kMinMemoryBytes = 8;
constexpr size_t kTagPresize = 43'690;

// A tag list; pre-sized for at most 43,690 strings and not at all when the
// count exceeds what remains.
Result<std::vector<std::string>, CompactError> read_tags(CompactReader& r) {
  const uint64_t n = ZOR_TRY(r.read_len());
  if (n > r.remaining()) return Err(CompactError::of(CompactError::Kind::UnexpectedEnd));
  std::vector<std::string> tags;
  tags.reserve(n < kTagPresize ? static_cast<size_t>(n) : kTagPresize);
  for (uint64_t i = 0; i < n; ++i) tags.push_back(ZOR_TRY(r.read_string()));
  return tags;
}

void write_tags(CompactWriter& w, std::span<const std::string> tags) {
  w.write_len(tags.size());
  for (const auto& t : tags) w.write_str(t);
}

// The record to change: a copy put in the map's place, so readers keep
// the record they were given, unchanged. (Writing in place when the map
// holds the only reference would need the readers' releases to be seen
// through a relaxed use count and a fence, which the thread sanitizer
// cannot check; a copy per change is cheap beside the event's decoding.)
Memory& writable(MemoryRef& slot) {
  auto fresh = std::make_shared<Memory>(*slot);
  Memory& out = *fresh;
  slot = std::move(fresh);
  return out;
}

}  // namespace

MemoriesCore::MemoriesCore(std::shared_ptr<vopex::VopexFile> file, rt::Handle runtime, uint64_t origin_hash,
                           uint64_t next_origin_seq, uint64_t start_seq, const AdapterOptions& options, State initial)
    : AdapterCore(std::move(file), std::move(runtime), origin_hash, next_origin_seq, start_seq, options),
      state(std::move(initial)) {}

Result<void, LanvikError> MemoriesCore::fold_locked(uint64_t log_seq, std::span<const uint8_t> payload) {
  const EventMeta meta = ZOR_TRY(check_event("memories", log_seq, payload));
  if (meta.kind < kStored || meta.kind > kMemoryDeleted) return {};
  CompactReader r(payload.subspan(kEventMetaLen));
  auto id = r.read_u64();
  if (!id) return body_fault(id.error());
  switch (meta.kind) {
    case kStored: {
      auto content = r.read_string();
      if (!content) return body_fault(content.error());
      auto tags = read_tags(r);
      if (!tags) return body_fault(tags.error());
      auto source = r.read_string();
      if (!source) return body_fault(source.error());
      auto now = r.read_u64();
      if (!now) return body_fault(now.error());
      auto it = state.find(*id);
      if (it == state.end()) {
        state.emplace(*id, std::make_shared<Memory>(Memory{*id, std::move(*content), std::move(*tags),
                                                                 std::move(*source), *now, *now, false}));
      } else {
        const Memory& old = *it->second;
        it->second = std::make_shared<Memory>(Memory{*id, std::move(*content), std::move(*tags), std::move(*source),
                                                     old.created_ns, *now, old.pinned});
      }
      return {};
    }
    case kRetagged: {
      auto tags = read_tags(r);
      if (!tags) return body_fault(tags.error());
      auto now = r.read_u64();
      if (!now) return body_fault(now.error());
      if (auto it = state.find(*id); it != state.end()) {
        Memory& m = writable(it->second);
        m.tags = std::move(*tags);
        m.updated_ns = *now;
      }
      return {};
    }
    case kPinned:
    case kUnpinned: {
      auto now = r.read_u64();
      if (!now) return body_fault(now.error());
      if (auto it = state.find(*id); it != state.end()) {
        Memory& m = writable(it->second);
        m.pinned = meta.kind == kPinned;
        m.updated_ns = *now;
      }
      return {};
    }
    default:  // kMemoryDeleted
      state.erase(*id);
      return {};
  }
}

void MemoriesCore::encode_state(const State& s, std::vector<uint8_t>& out) {
  CompactWriter w(out);
  w.write_len(s.size());
  for (const auto& [key, m] : s) {
    w.write_u64(key);
    w.write_u64(m->id);
    w.write_str(m->content);
    write_tags(w, m->tags);
    w.write_str(m->source);
    w.write_u64(m->created_ns);
    w.write_u64(m->updated_ns);
    w.write_bool(m->pinned);
  }
}

Result<MemoriesCore::State, CompactError> MemoriesCore::decode_state(std::span<const uint8_t> body) {
  CompactReader r(body);
  const uint64_t count = ZOR_TRY(r.read_len());
  // A count the bytes left cannot hold is refused before anything is sized by it.
  if (count > r.remaining() / kMinMemoryBytes) return Err(CompactError::of(CompactError::Kind::UnexpectedEnd));
  State s;
  s.reserve(count < kMemoryPresize ? static_cast<size_t>(count) : kMemoryPresize);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t key = ZOR_TRY(r.read_u64());
    Memory m;
    m.id = ZOR_TRY(r.read_u64());
    m.content = ZOR_TRY(r.read_string());
    m.tags = ZOR_TRY(read_tags(r));
    m.source = ZOR_TRY(r.read_string());
    m.created_ns = ZOR_TRY(r.read_u64());
    m.updated_ns = ZOR_TRY(r.read_u64());
    m.pinned = ZOR_TRY(r.read_bool());
    s.insert_or_assign(key, std::make_shared<Memory>(std::move(m)));
  }
  return s;
}

rt::Task<Result<MemoriesAdapter, LanvikError>> MemoriesAdapter::open(vopex::Vopex vopex, uint64_t origin_hash,
                                                                    bool persistent, rt::Handle runtime) {
  auto opening = open_store<MemoriesCore>(kSpec, std::move(vopex), origin_hash, persistent, std::move(runtime));
  auto core = co_await std::move(opening);
  if (!core) co_return Err(std::move(core.error()));
  co_return MemoriesAdapter(std::move(*core));
}

rt::Task<Result<MemoriesAdapter, LanvikError>> MemoriesAdapter::open_from_snapshot(
    vopex::Vopex vopex, uint64_t origin_hash, std::vector<uint8_t> bytes, std::optional<uint64_t> last_seq,
    bool persistent, rt::Handle runtime) {
  auto opening = restore_store<MemoriesCore>(kSpec, std::move(vopex), origin_hash, std::move(bytes), last_seq,
                                             persistent, true, std::move(runtime));
  auto core = co_await std::move(opening);
  if (!core) co_return Err(std::move(core.error()));
  co_return MemoriesAdapter(std::move(*core));
}

Result<uint64_t, LanvikError> MemoriesAdapter::store(uint64_t id, std::string_view content,
                                                     std::span<const std::string> tags, std::string_view source,
                                                     uint64_t now_ns) const {
  return core_->append_event(kStored, kMemoryReserve, [&](std::vector<uint8_t>& out) {
    CompactWriter w(out);
    w.write_u64(id);
    w.write_str(content);
    write_tags(w, tags);
    w.write_str(source);
    w.write_u64(now_ns);
  });
}

Result<uint64_t, LanvikError> MemoriesAdapter::retag(uint64_t id, std::span<const std::string> tags,
                                                     uint64_t now_ns) const {
  return core_->append_event(kRetagged, kMemoryReserve, [&](std::vector<uint8_t>& out) {
    CompactWriter w(out);
    w.write_u64(id);
    write_tags(w, tags);
    w.write_u64(now_ns);
  });
}

Result<uint64_t, LanvikError> MemoriesAdapter::set_pinned(uint64_t id, bool pinned, uint64_t now_ns) const {
  return core_->append_event(pinned ? kPinned : kUnpinned, kMemoryReserve, [&](std::vector<uint8_t>& out) {
    CompactWriter w(out);
    w.write_u64(id);
    w.write_u64(now_ns);
  });
}

Result<uint64_t, LanvikError> MemoriesAdapter::remove(uint64_t id) const {
  return core_->append_event(kMemoryDeleted, kMemoryReserve, [&](std::vector<uint8_t>& out) { CompactWriter(out).write_u64(id); });
}

Result<Snapshot, LanvikError> MemoriesAdapter::snapshot() const { return snapshot_core(*core_); }

size_t MemoriesAdapter::count() const {
  std::shared_lock lk(core_->state_lock());
  return core_->state.size();
}

std::vector<MemoryRef> MemoriesAdapter::list_memories(const MemoriesFilter& f) const {
  std::shared_lock lk(core_->state_lock());
  return evaluate(f, core_->state);
}

MemoryWatchStream MemoriesAdapter::watch_memories(MemoriesFilter f) const {
  return start_watch<MemoryRef>(core_, std::move(f));
}

std::pair<std::vector<MemoryRef>, MemoryWatchStream> MemoriesAdapter::snapshot_and_watch_memories(
    MemoriesFilter f) const {
  return snapshot_and_watch<MemoryRef>(core_, std::move(f));
}

rt::Task<Result<void, WaitStopped>> MemoriesAdapter::wait_for_seq(uint64_t seq) const {
  return AdapterCore::wait_for_seq(core_, seq);
}

rt::Task<Result<void, TokenWaitError>> MemoriesAdapter::wait_for_token(WriteToken token, Duration deadline) const {
  return AdapterCore::wait_for_token(core_, token, deadline);
}

}  // namespace zor::lanvik
