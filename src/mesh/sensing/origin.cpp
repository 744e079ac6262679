// The origin side: scheduling a stream for emission, floor notices (built
// here, applied on relays), the emission pass and the emission task.
#include <algorithm>

#include "mesh/sensing/node_ops.h"
#include "mesh/sensing/org_send.h"
#include "mesh/sensing/provider.h"
#include "mesh/sensing_state.h"
#include "rt/select.h"

namespace zor::mesh::sensing {

namespace {

using Stats = SensingStats;

void send_bytes(const SensingNode& n, uint64_t to, uint64_t stream, uint16_t kind, Bytes bytes) {
  if (n.send) n.send(to, stream, kind, std::move(bytes));
}

}  // namespace

std::optional<Bytes> sign_and_encode(const SensingNode& n, const SensingAttestation& a) {
  if (!n.keypair) return std::nullopt;
  auto signed_a = sign_sensing_attestation(*n.keypair, a);
  if (!signed_a) return std::nullopt;
  auto bytes = encode_sensing_attestation(*signed_a);
  if (!bytes) return std::nullopt;
  return Bytes::from_vector(std::move(*bytes));
}

void schedule_origin_emission(const SensingNode& n, const SensingStreamKey& key, const SensingInterest& interest,
                              const SensingSubscriber& trigger, Instant now) {
  SensingState& st = *n.state;
  std::optional<Duration> smallest;
  {
    std::lock_guard lk(st.table_mu);
    smallest = st.table.live_min_interval(key, now);
  }
  if (!smallest) return;
  SensingEmissionScheduler::ScheduleResult r;
  uint64_t counter = 0;
  {
    std::lock_guard lk(st.scheduler_mu);
    if (!st.scheduler) return;
    r = st.scheduler->schedule(interest, *smallest, now);
    counter = st.scheduler->counter();
  }
  switch (r.outcome) {
    case SensingEmissionScheduler::Outcome::Scheduled:
      st.wake.notify_one();
      return;
    case SensingEmissionScheduler::Outcome::Full: {
      std::lock_guard plan(st.plan_mu);
      std::lock_guard lk(st.table_mu);
      (void)st.table.remove_subscriber_everywhere(key.interest_id, key.origin, trigger, now);
      return;
    }
    case SensingEmissionScheduler::Outcome::Floor:
      break;
  }
  const Duration floor = r.floor;
  Stats::bump(st.stats.attestations_emitted);
  SensingTable::FloorResult fr;
  std::optional<Duration> local_min;
  {
    std::lock_guard plan(st.plan_mu);
    std::lock_guard lk(st.table_mu);
    fr = st.table.set_min_interval(key, floor, now);
    if (st.table.find(key)) {
      st.table.refresh_effective_interval(key, now);
      local_min = st.table.live_min_interval(key, now, true);
    }
  }
  {
    std::lock_guard lk(st.cache_mu);
    st.cache.set_stream_interval(key, local_min);
  }
  std::optional<SensingAttestation> notice;
  {
    std::lock_guard lk(st.scheduler_mu);
    if (st.scheduler) {
      notice = st.scheduler->next_attestation(interest, floor, st.sensing_changed.load(std::memory_order_acquire));
      switch (fr.change.kind) {
        case IntervalChange::Kind::Changed:
          (void)st.scheduler->schedule(interest, fr.change.interval, now);
          break;
        case IntervalChange::Kind::Cleared:
          (void)st.scheduler->remove(key.interest_id, counter);
          break;
        case IntervalChange::Kind::Unchanged:
          break;
      }
    }
  }
  st.wake.notify_one();
  if (!notice) return;
  const std::optional<Bytes> bytes = sign_and_encode(n, *notice);
  if (!bytes) return;
  bool audience = false;
  for (const auto& sub : fr.removed) {
    if (sub.kind == SensingSubscriber::Kind::Peer) {
      send_bytes(n, sub.node, kSensingAttestationLiveStream, static_cast<uint16_t>(kSensingAttestationSubprotocol),
                 *bytes);
    }
    if (sub.kind == SensingSubscriber::Kind::Audience) audience = true;
  }
  if (audience) {
    apply_floor_notice(n, key, floor, *bytes, now);
    apply_org_floor(n, key, floor, *bytes, now);
    // Members at or above the floor kept the stream: it is emitted for them
    // (their interval is not below the floor, so this schedules it).
    std::optional<Duration> kept;
    {
      std::lock_guard lk(st.table_mu);
      kept = st.table.live_min_interval(key, now);
    }
    if (kept && *kept >= floor) schedule_origin_emission(n, key, interest, SensingSubscriber::audience(), now);
  }
}

void apply_floor_notice(const SensingNode& n, const SensingStreamKey& key, Duration floor, const Bytes& notice,
                        Instant now) {
  SensingState& st = *n.state;
  std::optional<SensingProviderState::Registration> reg;
  SensingTable::FloorResult fr;
  {
    std::lock_guard lk(st.provider_mu);
    SensingProviderState& p = st.provider;
    if (!p.engine) return;
    const auto reg_key = std::pair(key.name, key.interest_id);
    auto it = p.interest_registrations.find(reg_key);
    if (it != p.interest_registrations.end()) reg = it->second;
    fr = p.engine->table().set_min_interval(key, floor, now);
    if (fr.change.kind == IntervalChange::Kind::Cleared) {
      p.engine->forget_stream(key);
      if (reg && live_origins(reg->origins, key.name, key.interest_id, p.engine->table(), now).empty()) {
        p.interest_registrations.erase(reg_key);
      }
    } else {
      p.engine->purge_delivery_states(now);
      if (p.engine->table().find(key)) p.engine->table().refresh_effective_interval(key, now);
      const auto m = p.engine->table().live_min_interval(key, now);
      if (auto* s = p.engine->stream_mut(key); s && m) s->continuity.set_interval(*m);
    }
  }
  for (const auto& sub : fr.removed) {
    if (sub.kind == SensingSubscriber::Kind::Peer) {
      send_bytes(n, sub.node, kSensingAttestationLiveStream, static_cast<uint16_t>(kSensingAttestationSubprotocol),
                 notice);
    }
  }
  if (fr.change.kind != IntervalChange::Kind::Changed || !reg) return;
  // Re-subscribe upstream at the stream's new effective interval.
  SubscribeOutcome out;
  std::optional<Duration> smallest;
  {
    std::lock_guard lk(st.table_mu);
    out = st.table.subscribe(key, SensingSubscriber::audience(), fr.change.interval, st.sensing_lease, st.audience_id,
                             now);
    smallest = st.table.live_min_interval(key, now);
  }
  if (!out.accepted()) return;
  if (key.origin == n.local_node_id) {
    schedule_origin_emission(n, key, reg->interest, SensingSubscriber::audience(), now);
    return;
  }
  if (!smallest) return;
  auto bytes = encode_sensing_control(build_forward_message(reg->interest, key.origin, *smallest, st.sensing_lease));
  if (!bytes) return;
  Stats::bump(st.stats.forwards_sent);
  send_bytes(n, key.origin, kSensingControlStream, static_cast<uint16_t>(kSensingControlSubprotocol),
             Bytes::from_vector(std::move(*bytes)));
}

void emission_pass(const SensingNode& n, Instant now) {
  SensingState& st = *n.state;
  std::vector<SensingEmissionScheduler::Due> due;
  {
    std::lock_guard lk(st.scheduler_mu);
    if (!st.scheduler) return;
    due = st.scheduler->take_due(now);
  }
  for (const auto& d : due) {
    const InterestId id = sensing_interest_id(d.interest);
    const SensingStreamKey key{d.interest.name, id, n.local_node_id};
    std::vector<SensingSubscriber> subs;
    std::optional<Duration> local_min;
    {
      std::lock_guard lk(st.table_mu);
      subs = st.table.live_subscribers(key, now);
      local_min = st.table.live_min_interval(key, now, true);
    }
    if (subs.empty()) {
      // Nobody wants the stream any more: retire it.
      std::lock_guard lk(st.scheduler_mu);
      if (st.scheduler) (void)st.scheduler->remove(id, st.scheduler->counter());
      continue;
    }
    // A name without a provider emits nothing this pass.
    const std::optional<SensingProviderRegistry::Registration> reg = st.providers.find(d.interest.name);
    if (!reg) {
      Stats::bump(st.stats.samples_unprovided);
      continue;
    }
    SensingAttestation a;
    {
      std::lock_guard lk(st.scheduler_mu);
      if (!st.scheduler) return;
      a = st.scheduler->next_attestation(d.interest, d.period, 0);
    }
    // Every emission is a fresh sample: its revision moves with it.
    a.revision = a.sequence + 1;
    // Sampled with no lock held.
    apply_sample(a, reg->provider->sample(d.interest));
    if (!n.keypair) return;
    std::optional<SignedSensingAttestation> signed_a;
    bool changed = false;
    bool audience = false;
    {
      auto registration = st.providers.lock();
      if (!st.providers.current_locked(d.interest.name, reg->generation)) {
        // Replaced or removed while it was sampled: the sample goes.
        Stats::bump(st.stats.samples_discarded);
        continue;
      }
      auto signed_now = sign_sensing_attestation(*n.keypair, a);
      if (!signed_now) continue;
      signed_a = std::move(*signed_now);
      Stats::bump(st.stats.attestations_signed);
      std::lock_guard lk(st.cache_mu);
      st.cache.hold(key, *signed_a);
      for (const auto& s : subs) {
        if (s.is_local() && !changed) {
          changed = st.cache.tracker().touch(key, a, true, local_min.value_or(d.period), st.continuity_miss_count, now);
        }
        audience |= s.kind == SensingSubscriber::Kind::Audience;
      }
    }
    auto encoded = encode_sensing_attestation(*signed_a);
    if (changed) st.bump_changed();
    if (encoded) {
      const Bytes bytes = Bytes::from_vector(std::move(*encoded));
      for (const auto& s : subs) {
        if (s.kind == SensingSubscriber::Kind::Peer) {
          send_bytes(n, s.node, kSensingAttestationLiveStream, static_cast<uint16_t>(kSensingAttestationSubprotocol),
                     bytes);
        }
      }
    }
    if (audience) {
      if (auto sample = sample_from_attestation(key, *signed_a)) {
        std::vector<SensingDelivery> out;
        {
          std::lock_guard lk(st.provider_mu);
          if (st.provider.engine) out = st.provider.engine->publish(now, *sample, true);
        }
        if (!out.empty()) send_sensing_deliveries(n, out, now);
      }
    }
    // The organisation audiences of the stream, through their own delivery.
    if (audience) deliver_to_org_audiences(n, *signed_a, true, now);
  }
}

rt::Task<void> sensing_delivery_loop(SensingNode n, rt::CancellationToken stop) {
  std::shared_ptr<SensingState> st = n.state;
  for (;;) {
    if (stop.is_cancelled()) co_return;
    std::optional<Instant> earliest;
    {
      std::lock_guard lk(st->scheduler_mu);
      if (st->scheduler) earliest = st->scheduler->earliest_due();
    }
    const Instant now = monotonic_nanos();
    if (earliest && *earliest <= now) {
      emission_pass(n, now);
      continue;
    }
    // The select is named before it is awaited: g++ 12 would destroy its
    // branch temporaries twice otherwise.
    if (!earliest) {
      auto wait = rt::select(rt::on_cancelled(stop), rt::on_notified(st->wake));
      auto woke = co_await std::move(wait);
      if (woke.index() == 0) co_return;
    } else {
      auto wait = rt::select(rt::on_cancelled(stop), rt::on_notified(st->wake),
                             rt::on_sleep(Duration::from_nanos(*earliest - now)));
      auto woke = co_await std::move(wait);
      if (woke.index() == 0) co_return;
    }
  }
}

}  // namespace zor::mesh::sensing
