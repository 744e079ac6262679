#include "mesh/liveness/sweeps.h"

namespace zor::mesh {

namespace {

uint64_t age(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

uint64_t PresenceTable::take_stamp() noexcept {
  const uint64_t s = next_stamp_.fetch_add(1);
  if (s == UINT64_MAX) wrapped_.store(true);
  return s;
}

void PresenceTable::refresh(uint64_t node_id, size_t half, uint64_t now_ns) {
  if (half > 1) return;
  const uint64_t stamp = take_stamp();
  entries_.entry(node_id, [&](auto& slot) {
    if (!slot.occupied()) slot.insert(Entry{});
    Entry& e = slot.get();
    const bool was_live = e.halves[0] || e.halves[1];
    e.halves[half] = now_ns;
    e.stamp = stamp;
    if (!was_live) live_.fetch_add(1, std::memory_order_relaxed);
  });
}

size_t PresenceTable::sweep(uint64_t now_ns, Duration ttl) {
  const uint64_t limit = ttl.as_nanos_saturating();
  uint64_t removed = 0, removed_live = 0;
  entries_.retain([&](uint64_t, Entry& e) {
    bool cleared = false;
    for (auto& h : e.halves) {
      if (h && age(now_ns, *h) > limit) {
        h.reset();
        cleared = true;
      }
    }
    if (!e.halves[0] && !e.halves[1]) {
      ++removed;
      if (cleared) ++removed_live;
      return false;
    }
    if (cleared) e.stamp = take_stamp();
    return true;
  });
  if (removed_live != 0) live_.fetch_sub(removed_live, std::memory_order_relaxed);
  return removed;
}

void StampedEntries::store(uint64_t node_id, uint64_t now_ns) {
  if (!entries_.insert(node_id, now_ns)) count_.fetch_add(1, std::memory_order_relaxed);
}

size_t StampedEntries::sweep(uint64_t now_ns, Duration ttl) {
  const uint64_t limit = ttl.as_nanos_saturating();
  if (now_ns < limit) return 0;
  const uint64_t cutoff = now_ns - limit;
  uint64_t removed = 0;
  entries_.retain([&](uint64_t, uint64_t& at) {
    if (at >= cutoff) return true;
    ++removed;
    return false;
  });
  if (removed != 0) count_.fetch_sub(removed, std::memory_order_relaxed);
  return removed;
}

size_t TransientPeerMarks::sweep(uint64_t now_ns) {
  size_t removed = 0;
  marks_.retain([&](uint64_t, uint64_t& at) {
    if (age(now_ns, at) / 1'000'000'000ULL < kLifetimeSecs) return true;
    ++removed;
    return false;
  });
  return removed;
}

}  // namespace zor::mesh
