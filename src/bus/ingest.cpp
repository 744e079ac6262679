// The producer side of EventBus: routing, the push under the backpressure
// mode, producer slots and the bus-wide ingest counters.
#include "bus/ingest.h"

#include <array>
#include <nlohmann/json.hpp>

#include "base/endian.h"
#include "base/hash.h"
#include "bus/event_bus.h"

namespace zor::bus {

namespace {

constexpr std::string_view kIngestTexts[] = {
    "backpressure: ring buffer full",
    "event dropped due to sampling",
    "event has no routable shard",
    "event bus is shutting down",
};

IngestError error_of(IngestError::Kind k) { return IngestError{k, {}}; }

// A 64-bit id per thread, handed out in creation order from 1.
uint64_t current_thread_id() noexcept {
  static std::atomic<uint64_t> next{1};
  thread_local const uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

}  // namespace

std::string IngestError::display() const {
  if (kind == Kind::Serialization) return "serialization error: " + message;
  return std::string(kIngestTexts[static_cast<size_t>(kind)]);
}

size_t producer_slot_for(uint64_t thread_id) noexcept {
  std::array<uint8_t, 8> le{};
  store_le(le.data(), thread_id);
  return static_cast<size_t>(siphash13_zero_key(le) & (EventBus::kProducerSlots - 1));
}

size_t current_producer_slot() noexcept {
  thread_local const size_t slot = producer_slot_for(current_thread_id());
  return slot;
}

Result<uint64_t, IngestError> push_with_mode(RingBuffer& ring, BackpressureMode mode, RawEvent ev,
                                             uint64_t& evicted) {
  using Kind = BackpressureMode::Kind;
  if (mode.kind != Kind::DropOldest) {
    auto r = ring.try_push(std::move(ev));
    if (r) return *r;
    return Err(error_of(mode.kind == Kind::Sample ? IngestError::Kind::Sampled : IngestError::Kind::RingBufferFull));
  }
  // DropOldest: a refused event stays in `ev` and is pushed again after the
  // eviction.
  if (auto r = ring.try_push_or_keep(ev)) return *r;
  // try_push counted the refusal as a drop; the eviction below is what is
  // actually lost, so that count stands for it and is not added again.
  if (ring.len() > 0) {
    ring.evict_oldest();
    ++evicted;
  }
  // The shard lock is held throughout, so the slot freed above is still
  // free. Only a ring that could not get memory for its first event and had
  // nothing to evict refuses again.
  if (auto r = ring.try_push(std::move(ev))) return *r;
  return Err(error_of(IngestError::Kind::RingBufferFull));
}

// Raises the calling thread's producer slot for the length of one ingest
// call. The increment is sequentially consistent and precedes the read of
// shutting_down, so shutdown (which sets the flag, then sums the slots) either
// is seen by this ingest or sees it in flight.
struct EventBus::SlotGuard {
  explicit SlotGuard(PaddedCounter& c) : counter(c) { counter.value.fetch_add(1, std::memory_order_seq_cst); }
  ~SlotGuard() { counter.value.fetch_sub(1, std::memory_order_seq_cst); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  PaddedCounter& counter;
};

// The per-event path touches only the calling thread's producer slot and
// counter stripes, the immutable routing and shard tables, and the one
// shard's lock and ring: no bus-wide lock and no shared reference count.
Result<IngestOk, IngestError> EventBus::ingest_raw(RawEvent ev) {
  const size_t slot_index = current_producer_slot();
  SlotGuard slot(producer_slots_[slot_index]);
  if (shutting_down_.load(std::memory_order_seq_cst)) return Err(error_of(IngestError::Kind::ShuttingDown));

  ShardManager& shards = *shards_;
  const ShardManager::Placement place = shards.place(ev.hash);
  if (!place.routable()) {
    shards.add_unroutable(1);
    stats_->events_dropped.add_at(slot_index, 1);
    return Err(error_of(IngestError::Kind::NoRoutableShard));
  }

  uint64_t evicted = 0;
  const BackpressureMode mode = shards.mode();
  auto pushed = shards.table()->shards[place.position]->locked(
      [&](RingBuffer& ring) { return push_with_mode(ring, mode, std::move(ev), evicted); });
  if (evicted != 0) {
    stats_->events_dropped.add_at(slot_index, evicted);
    stats_->events_evicted.add_at(slot_index, evicted);
  }
  if (!pushed) {
    stats_->events_dropped.add_at(slot_index, 1);
    return Err(std::move(pushed).error());
  }
  stats_->events_ingested.add_at(slot_index, 1);
  return IngestOk{place.shard_id, *pushed};
}

Result<IngestOk, IngestError> EventBus::ingest_value(const nlohmann::ordered_json& value) {
  std::string text;
  try {
    text = value.dump();  // compact; refuses invalid UTF-8 in strings
  } catch (const nlohmann::json::exception& e) {
    return Err(IngestError::serialization(e.what()));
  }
  return ingest_raw(RawEvent::from_string(std::move(text)));
}

uint64_t EventBus::ingest_raw_batch(std::vector<RawEvent> events) {
  const size_t slot_index = current_producer_slot();
  SlotGuard slot(producer_slots_[slot_index]);
  if (shutting_down_.load(std::memory_order_seq_cst)) return 0;
  if (events.empty()) return 0;

  ShardManager& shards = *shards_;
  const ShardTable& table = *shards.table();
  const size_t n = table.shards.size();
  const uint64_t total = events.size();

  // Groups the events by shard position with a counting sort: one pass
  // counts, a second moves each event into its group's run of `sorted`, so
  // the whole batch costs two allocations whatever the shard count.
  std::vector<size_t> starts(n + 1, 0);
  std::vector<uint16_t> position_of(events.size());
  uint64_t unroutable = 0;
  constexpr uint16_t kUnroutable = ShardManager::Placement::kNone;
  for (size_t i = 0; i < events.size(); ++i) {
    const ShardManager::Placement place = shards.place(events[i].hash);
    if (!place.routable()) {
      position_of[i] = kUnroutable;
      ++unroutable;
      continue;
    }
    position_of[i] = place.position;
    ++starts[place.position + 1];
  }
  for (size_t pos = 0; pos < n; ++pos) starts[pos + 1] += starts[pos];
  std::vector<RawEvent> sorted(static_cast<size_t>(total - unroutable));
  {
    std::vector<size_t> next(starts.begin(), starts.end() - 1);
    for (size_t i = 0; i < events.size(); ++i)
      if (position_of[i] != kUnroutable) sorted[next[position_of[i]]++] = std::move(events[i]);
  }
  events.clear();  // unroutable events are released here
  if (unroutable != 0) shards.add_unroutable(unroutable);

  const BackpressureMode mode = shards.mode();
  uint64_t stored = 0;
  uint64_t evicted = 0;
  for (size_t pos = 0; pos < n; ++pos) {
    const size_t begin = starts[pos];
    const size_t end = starts[pos + 1];
    if (begin == end) continue;
    table.shards[pos]->locked([&](RingBuffer& ring) {
      for (size_t i = begin; i < end; ++i)
        if (push_with_mode(ring, mode, std::move(sorted[i]), evicted)) ++stored;
    });
  }

  stats_->events_ingested.add_at(slot_index, stored);
  // Unroutable events of a batch count in `unroutable` only.
  stats_->events_dropped.add_at(slot_index, total - stored - unroutable + evicted);
  stats_->events_evicted.add_at(slot_index, evicted);
  return stored;
}

uint64_t EventBus::producers_in_flight() const noexcept {
  uint64_t sum = 0;
  for (const auto& s : producer_slots_) sum += s.value.load(std::memory_order_seq_cst);
  return sum;
}

}  // namespace zor::bus
