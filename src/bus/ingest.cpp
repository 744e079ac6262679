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
  // DropOldest: the first push takes a second reference so that the event
  // survives a refusal and can be pushed again after the eviction.
  if (auto r = ring.try_push(RawEvent{ev.payload, ev.hash})) return *r;
  // try_push counted the refusal as a drop; the eviction below is what is
  // actually lost, and it counts once.
  const bool had_event = ring.len() > 0;
  if (had_event) {
    ring.stats()->events_dropped.fetch_sub(1, std::memory_order_relaxed);
    ring.evict_oldest();
    ring.stats()->events_dropped.fetch_add(1, std::memory_order_relaxed);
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

Result<IngestOk, IngestError> EventBus::ingest_raw(RawEvent ev) {
  SlotGuard slot(producer_slots_[current_producer_slot()]);
  if (shutting_down_.load(std::memory_order_seq_cst)) return Err(error_of(IngestError::Kind::ShuttingDown));

  auto table = shards_->table();
  const uint16_t shard_id = shards_->route(ev.hash);
  std::optional<size_t> pos;
  if (shard_id != ShardManager::kNoShard) pos = shards_->position_in(*table, shard_id);
  if (!pos) {
    shards_->add_unroutable(1);
    stats_->events_dropped.add(1);
    return Err(error_of(IngestError::Kind::NoRoutableShard));
  }

  uint64_t evicted = 0;
  const BackpressureMode mode = shards_->mode();
  auto pushed = table->shards[*pos]->locked(
      [&](RingBuffer& ring) { return push_with_mode(ring, mode, std::move(ev), evicted); });
  if (evicted != 0) {
    stats_->events_dropped.add(evicted);
    stats_->events_evicted.add(evicted);
  }
  if (!pushed) {
    stats_->events_dropped.add(1);
    return Err(std::move(pushed).error());
  }
  stats_->events_ingested.add(1);
  return IngestOk{shard_id, *pushed};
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
  SlotGuard slot(producer_slots_[current_producer_slot()]);
  if (shutting_down_.load(std::memory_order_seq_cst)) return 0;
  if (events.empty()) return 0;

  auto table = shards_->table();
  const size_t n = table->shards.size();
  const uint64_t total = events.size();
  std::vector<std::vector<RawEvent>> per_position(n);
  if (n != 0 && total >= n) {
    // The lists together reserve twice the batch, which the caller already
    // holds; no reservation exceeds a multiple of the input.
    const size_t each = 2 * (total / n);
    for (auto& list : per_position) list.reserve(each);
  }

  uint64_t unroutable = 0;
  for (auto& ev : events) {
    const uint16_t shard_id = shards_->route(ev.hash);
    std::optional<size_t> pos;
    if (shard_id != ShardManager::kNoShard) pos = shards_->position_in(*table, shard_id);
    if (!pos) {
      ++unroutable;
      ev = RawEvent{};  // released now
      continue;
    }
    per_position[*pos].push_back(std::move(ev));
  }
  events.clear();
  if (unroutable != 0) shards_->add_unroutable(unroutable);

  const BackpressureMode mode = shards_->mode();
  uint64_t stored = 0;
  uint64_t evicted = 0;
  for (size_t pos = 0; pos < n; ++pos) {
    auto& list = per_position[pos];
    if (list.empty()) continue;
    table->shards[pos]->locked([&](RingBuffer& ring) {
      for (auto& ev : list)
        if (push_with_mode(ring, mode, std::move(ev), evicted)) ++stored;
    });
    list.clear();
  }

  stats_->events_ingested.add(stored);
  // Unroutable events of a batch count in `unroutable` only.
  stats_->events_dropped.add(total - stored - unroutable + evicted);
  stats_->events_evicted.add(evicted);
  return stored;
}

uint64_t EventBus::producers_in_flight() const noexcept {
  uint64_t sum = 0;
  for (const auto& s : producer_slots_) sum += s.value.load(std::memory_order_seq_cst);
  return sum;
}

}  // namespace zor::bus
