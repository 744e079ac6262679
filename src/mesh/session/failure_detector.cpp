#include "mesh/session/failure_detector.h"

#include <algorithm>
#include <utility>

#include "platform/cpu.h"

namespace zor::mesh {

namespace {

using u128 = unsigned __int128;

u128 nanos_wide(Duration d) { return static_cast<u128>(d.secs) * Duration::kNanosPerSec + d.nanos; }

uint64_t saturating_elapsed(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

PeerHealthEvent event_of(uint64_t node_id, const FailureEntry& e, bool recovered) {
  PeerHealthEvent ev;
  ev.node_id = node_id;
  ev.session_id = e.session_id;
  ev.generation = e.generation;
  ev.failure_seq = e.failure_seq;
  ev.peer_identity = e.peer_identity;
  ev.peer_detail = e.peer_detail;
  ev.recovered = recovered;
  return ev;
}

}  // namespace

FailureDetector::FailureDetector(FailureDetectorConfig config, std::shared_ptr<PeerAddressBook> addresses,
                                 PeerHealthHandlers handlers)
    : config_(config),
      base_interval_ns_(std::max<uint64_t>(config.base_interval.as_nanos_saturating(), 1)),
      addresses_(std::move(addresses)),
      handlers_(std::move(handlers)),
      entries_(platform::default_shard_count()) {}

std::optional<PeerHealthEvent> FailureDetector::refresh(uint64_t node_id, const net::PeerAddr& addr,
                                                        std::optional<uint64_t> session_id, uint64_t now_ns) {
  // The book is written first, outside the detector's shard lock, so a
  // recovery event reads the address this refresh brought.
  addresses_->record(node_id, addr);
  std::optional<PeerHealthEvent> recovery = entries_.entry(node_id, [&](auto& slot) -> std::optional<PeerHealthEvent> {
    if (!slot.occupied()) {
      FailureEntry fresh;
      fresh.last_heard_ns = now_ns;
      fresh.first_seen_ns = now_ns;
      fresh.heartbeat_count = 1;
      fresh.session_id = session_id.value_or(0);
      slot.insert(fresh);
      tracked_count_.fetch_add(1);
      peers_added_.fetch_add(1);
      return std::nullopt;
    }
    FailureEntry& e = slot.get();
    const bool was_failed = e.state == PeerState::failed;
    e.last_heard_ns = now_ns;
    e.missed_intervals = 0;
    e.state = PeerState::healthy;
    if (e.heartbeat_count != UINT64_MAX) ++e.heartbeat_count;
    if (session_id) e.session_id = *session_id;
    if (!was_failed) return std::nullopt;
    e.generation = next_generation_.fetch_add(1);
    recoveries_total_.fetch_add(1);
    return event_of(node_id, e, true);
  });
  if (!recovery) return std::nullopt;
  recovery->addr = addr;
  if (handlers_.on_recovery) handlers_.on_recovery(*recovery);
  return recovery;
}

bool FailureDetector::set_identity(uint64_t node_id, const std::array<uint8_t, 32>& identity, uint32_t detail) {
  return entries_.write(node_id, [&](FailureEntry& e) {
    e.peer_identity = identity;
    e.peer_detail = detail;
  });
}

std::vector<PeerHealthEvent> FailureDetector::evaluate(uint64_t now_ns) {
  std::vector<PeerHealthEvent> failures;
  const u128 base = nanos_wide(config_.base_interval);
  entries_.retain([&](uint64_t node_id, FailureEntry& e) {
    const uint64_t silence = saturating_elapsed(now_ns, e.last_heard_ns);
    if (static_cast<u128>(silence) <= base) return true;
    // A count too large for 32 bits saturates: truncating it could turn a
    // very long silence into a short one.
    const uint64_t missed = silence / base_interval_ns_;
    e.missed_intervals = static_cast<uint32_t>(std::min<uint64_t>(missed, UINT32_MAX));
    const PeerState before = e.state;
    if (e.missed_intervals >= config_.failure_threshold) {
      e.state = PeerState::failed;
    } else if (e.missed_intervals >= config_.suspect_threshold && before != PeerState::failed) {
      e.state = PeerState::suspected;
    }
    if (before != PeerState::failed && e.state == PeerState::failed) {
      e.failure_seq = next_failure_seq_.fetch_add(1);
      e.generation = next_generation_.fetch_add(1);
      failures_total_.fetch_add(1);
      failures.push_back(event_of(node_id, e, false));
    }
    return true;
  });
  for (PeerHealthEvent& ev : failures) {
    ev.addr = addresses_->get(ev.node_id);
    if (handlers_.on_failure) handlers_.on_failure(ev);
  }
  return failures;
}

bool FailureDetector::generation_matches(uint64_t node_id, uint64_t generation) const {
  return entries_.read(node_id, [&](const FailureEntry& e) { return e.generation == generation; }).value_or(false);
}

std::vector<uint64_t> FailureDetector::failed_peers() const {
  std::vector<uint64_t> out;
  entries_.for_each([&](uint64_t node_id, const FailureEntry& e) {
    if (e.state == PeerState::failed) out.push_back(node_id);
  });
  std::sort(out.begin(), out.end());
  return out;
}

bool FailureDetector::forget(uint64_t node_id, uint64_t session_id) {
  const bool removed = entries_
                           .remove_if(node_id,
                                      [&](const FailureEntry& e) { return session_id == 0 || e.session_id == session_id; })
                           .has_value();
  if (removed) tracked_count_.fetch_sub(1);
  return removed;
}

LivenessLimits LivenessLimits::from_session_timeout(Duration session_timeout) {
  return LivenessLimits{session_timeout.saturating_mul(3), session_timeout.saturating_mul(30)};
}

std::vector<EvictionChoice> choose_evictions(std::span<const uint64_t> failed_peers,
                                             const SessionActivityLookup& session_of, uint64_t now_wall_ns,
                                             Duration idle_limit) {
  const uint64_t limit = idle_limit.as_nanos_saturating();
  std::vector<EvictionChoice> out;
  for (const uint64_t node_id : failed_peers) {
    const std::optional<SessionActivity> s = session_of(node_id);
    if (!s) continue;
    if (saturating_elapsed(now_wall_ns, s->last_activity_ns) <= limit) continue;
    out.push_back(EvictionChoice{node_id, s->session_id});
  }
  return out;
}

}  // namespace zor::mesh
