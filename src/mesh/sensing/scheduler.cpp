#include "mesh/sensing/scheduler.h"

#include <algorithm>
#include <cstring>

namespace zor::mesh::sensing {

size_t SensingEmissionScheduler::IdHash::operator()(const InterestId& id) const noexcept {
  // Interest ids are digests: their first word is already uniform.
  size_t h;
  std::memcpy(&h, id.data(), sizeof h);
  return h;
}

SensingEmissionScheduler::SensingEmissionScheduler(Duration floor, uint64_t origin, uint64_t epoch)
    : floor_(floor.is_zero() ? Duration::from_millis(50) : floor), origin_(origin), epoch_(epoch) {}

SensingEmissionScheduler::ScheduleResult SensingEmissionScheduler::schedule(const SensingInterest& interest,
                                                                            Duration interval, Instant now) {
  if (interval < floor_) return {Outcome::Floor, floor_};
  const InterestId id = sensing_interest_id(interest);
  auto it = streams_.find(id);
  const bool already = it != streams_.end() && it->second.scheduled;
  if (!already && active_ >= kMaxScheduled) return {Outcome::Full, {}};
  if (it == streams_.end()) it = streams_.emplace(id, ScheduledStream{}).first;
  ScheduledStream& s = it->second;
  const Duration half = Duration::from_nanos(interval.as_nanos_saturating() / 2);
  const Duration period = std::max(floor_, half);
  ++counter_;
  if (!already) {
    ++active_;
    s.scheduled = true;
    s.next_due = instant_add(now, period);
  } else if (period < s.check_period) {
    // A shorter period takes effect from now, not after the longer wait.
    s.next_due = std::min(s.next_due, instant_add(now, period));
  }
  s.interest = interest;
  s.check_period = period;
  s.changed_at = now;
  s.schedule_stamp = counter_;
  s.last_counter = counter_;
  if (streams_.size() > kEvictAbove) evict_idle();
  return {Outcome::Scheduled, {}};
}

bool SensingEmissionScheduler::remove(const InterestId& id, uint64_t snapshot) {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.scheduled || it->second.schedule_stamp > snapshot) return false;
  ScheduledStream& s = it->second;
  s.scheduled = false;
  s.interest = SensingInterest{};
  --active_;
  ++counter_;
  return true;
}

SensingAttestation SensingEmissionScheduler::next_attestation(const SensingInterest& interest, Duration period,
                                                              uint64_t revision) {
  SensingAttestation a;
  a.name = interest.name;
  a.interest_id = sensing_interest_id(interest);
  ++counter_;
  auto it = streams_.try_emplace(a.interest_id).first;
  it->second.last_counter = counter_;
  a.sequence = it->second.sequence_count++;
  if (streams_.size() > kEvictAbove) evict_idle();
  a.period = period;
  a.origin = origin_;
  a.epoch = epoch_;
  a.revision = revision;
  a.subject = interest.subject;
  a.event = kOwnAttestationEvent;
  a.status = kOwnAttestationStatus;
  return a;
}

std::optional<Instant> SensingEmissionScheduler::earliest_due() const {
  std::optional<Instant> best;
  for (const auto& [id, s] : streams_) {
    if (s.scheduled && (!best || s.next_due < *best)) best = s.next_due;
  }
  return best;
}

std::vector<SensingEmissionScheduler::Due> SensingEmissionScheduler::take_due(Instant now) {
  std::vector<Due> out;
  for (auto& [id, s] : streams_) {
    if (!s.scheduled || s.next_due > now) continue;
    s.next_due = instant_add(now, s.check_period);
    out.push_back(Due{s.interest, s.check_period});
  }
  return out;
}

const SensingEmissionScheduler::ScheduledStream* SensingEmissionScheduler::find(const InterestId& id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

void SensingEmissionScheduler::evict_idle() {
  std::vector<std::pair<uint64_t, InterestId>> idle;
  for (const auto& [id, s] : streams_) {
    if (!s.scheduled) idle.emplace_back(s.last_counter, id);
  }
  const size_t excess = streams_.size() - kEvictTo;
  const size_t n = std::min(excess, idle.size());
  if (n == 0) return;
  std::nth_element(idle.begin(), idle.begin() + static_cast<ptrdiff_t>(n - 1), idle.end());
  for (size_t i = 0; i < n; ++i) streams_.erase(idle[i].second);
}

}  // namespace zor::mesh::sensing
