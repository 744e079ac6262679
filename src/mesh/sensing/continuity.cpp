#include "mesh/sensing/continuity.h"

#include <algorithm>

namespace zor::mesh::sensing {

ContinuityEntry ContinuityEntry::create(Instant now, Duration interval, uint32_t miss_count) {
  ContinuityEntry e;
  e.deadline = instant_add(now, interval.saturating_mul(miss_count));
  e.interval = interval;
  e.miss_count = miss_count;
  return e;
}

uint8_t ContinuityEntry::observe(Instant now, const ContinuitySample& s) {
  uint8_t verdict;
  if (!last_period && !s.resync) {
    verdict = static_cast<uint8_t>(state);
  } else if (s.resync) {
    state = ContinuityState::Synced;
    deadline = instant_add(now, std::max(interval, s.period).saturating_mul(miss_count));
    last_transition = kTransitionReset;
    verdict = 1;
  } else if (s.epoch != last_epoch && state == ContinuityState::Synced) {
    state = ContinuityState::Broken;
    last_transition = kTransitionEpoch;
    verdict = 2;
  } else if (s.revision == last_revision) {
    verdict = static_cast<uint8_t>(state);
  } else {
    state = ContinuityState::Steady;
    deadline = instant_add(now, interval.saturating_mul(miss_count));
    last_transition = kTransitionAdvance;
    verdict = 0;
  }
  last_period = s.period;
  last_seen = now;
  last_window = s.window;
  last_epoch = s.epoch;
  last_revision = s.revision;
  last_sequence = s.sequence;
  last_status = s.status;
  last_verdict = verdict;
  return verdict;
}

void ContinuityEntry::set_interval(Duration i) {
  if (i == interval) return;
  if (state == ContinuityState::Broken) {
    interval = i;
    return;
  }
  Duration old_w, new_w;
  if (state == ContinuityState::Synced) {
    const Duration p = last_period.value_or(Duration{});
    old_w = std::max(interval, p).saturating_mul(miss_count);
    new_w = std::max(i, p).saturating_mul(miss_count);
  } else {
    old_w = interval.saturating_mul(miss_count);
    new_w = i.saturating_mul(miss_count);
  }
  interval = i;
  if (new_w >= old_w) {
    deadline = instant_add(deadline, new_w.saturating_sub(old_w));
  } else {
    const Duration diff = old_w.saturating_sub(new_w);
    if (deadline >= diff.as_nanos_saturating()) deadline = instant_sub(deadline, diff);
  }
}

uint8_t ContinuityEntry::view() const {
  if (!last_period) return 2;
  switch (state) {
    case ContinuityState::Steady:
      return last_status == 1 ? 1 : 2;
    case ContinuityState::Synced:
      return last_status;
    case ContinuityState::Broken:
      break;
  }
  return 2;
}

bool ContinuityEntry::mark_lapsed(Instant now) {
  if (state == ContinuityState::Broken || deadline > now) return false;
  state = ContinuityState::Broken;
  if (last_period) last_verdict = 2;
  return true;
}

ContinuityEntry& ContinuityTracker::ensure(const SensingStreamKey& key, Duration interval, uint32_t miss_count,
                                           Instant now) {
  auto it = map_.find(key);
  if (it == map_.end()) return map_.emplace(key, ContinuityEntry::create(now, interval, miss_count)).first->second;
  it->second.set_interval(interval);
  return it->second;
}

bool ContinuityTracker::touch(const SensingStreamKey& key, const SensingAttestation& a, bool resync,
                              Duration interval, uint32_t miss_count, Instant now) {
  ContinuityEntry& e = ensure(key, interval, miss_count, now);
  const uint8_t view_before = e.view();
  // Kept as a flag and a value (not an optional copy) for g++ 12's sake.
  const bool had_window = e.observed() && e.last_window.has_value();
  const Duration window_before = had_window ? *e.last_window : Duration{};
  const uint64_t revision_before = e.observed() ? e.last_revision : 0;
  e.observe(now, ContinuitySample::of(a, resync));
  return e.view() != view_before || e.last_window.has_value() != had_window ||
         (had_window && *e.last_window != window_before) || e.last_revision != revision_before;
}

const ContinuityEntry* ContinuityTracker::find(const SensingStreamKey& key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

ContinuityEntry* ContinuityTracker::find_mut(const SensingStreamKey& key) {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

}  // namespace zor::mesh::sensing
