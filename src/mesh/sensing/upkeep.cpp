// Loss and upkeep: propagation of a stream's interval change or loss,
// forgetting a departed peer, and the periodic upkeep of the maintenance
// tick (provider side, then subscriber side). All instant arithmetic
// saturates: a peer-chosen interval near the largest duration pushes a
// deadline to the end of time instead of stopping the maintenance task.
#include <algorithm>
#include <set>

#include "mesh/sensing/node_ops.h"
#include "mesh/sensing/org_send.h"
#include "mesh/sensing/ops.h"
#include "mesh/sensing_state.h"

namespace zor::mesh::sensing {

namespace {

std::optional<uint64_t> scheduler_snapshot(SensingState& st) {
  std::lock_guard lk(st.scheduler_mu);
  if (!st.scheduler) return std::nullopt;
  return st.scheduler->counter();
}

void send_cancel(const SensingNode& n, const SensingStreamKey& key) {
  auto bytes = encode_sensing_control(build_cancel_message(key.interest_id, key.origin));
  if (!bytes || !n.send) return;
  n.send(key.origin, kSensingControlStream, static_cast<uint16_t>(kSensingControlSubprotocol),
         Bytes::from_vector(std::move(*bytes)));
}

// Whether the delivery state is due for a sample at (epoch, sequence).
bool due(const SensingDeliveryState& ds, uint64_t epoch, uint64_t sequence, Instant now) {
  if (!ds.pending) return false;
  if (ds.has_last && std::pair(ds.last_epoch, ds.last_sequence) >= std::pair(epoch, sequence)) return false;
  return now >= ds.next_allowed;
}

void mark_delivered(SensingDeliveryState& ds, uint8_t status, uint64_t epoch, uint64_t sequence, Instant now,
                    Duration interval) {
  ds.delivered_status = status;
  ds.has_last = true;
  ds.last_epoch = epoch;
  ds.last_sequence = sequence;
  ds.next_allowed = instant_add(now, interval);
  ds.pending = false;
}

void lapse(ContinuityEntry& e, Instant now) { (void)e.mark_lapsed(now); }

}  // namespace

std::vector<std::pair<uint64_t, Duration>> live_origins(const std::vector<uint64_t>& origins, const std::string& name,
                                                        const InterestId& id, const SensingTable& table, Instant now) {
  std::vector<std::pair<uint64_t, Duration>> out;
  for (uint64_t o : origins) {
    if (auto m = table.live_min_interval(SensingStreamKey{name, id, o}, now)) out.emplace_back(o, *m);
  }
  return out;
}

void propagate_stream_change(const SensingNode& n, const SensingStreamKey& key, const IntervalChange& change,
                             std::optional<uint64_t> snapshot) {
  SensingState& st = *n.state;
  switch (change.kind) {
    case IntervalChange::Kind::Unchanged:
      return;
    case IntervalChange::Kind::Changed: {
      std::lock_guard lk(st.cache_mu);
      st.cache.set_stream_interval(key, change.interval);
      return;
    }
    case IntervalChange::Kind::Cleared:
      break;
  }
  {
    std::lock_guard plan(st.plan_mu);
    bool none;
    {
      std::lock_guard lk(st.table_mu);
      none = st.table.live_subscribers(key, monotonic_nanos()).empty();
    }
    if (none) {
      std::lock_guard lk(st.cache_mu);
      st.cache.forget_relay_stream(key);
    }
  }
  if (key.origin != n.local_node_id) {
    send_cancel(n, key);
    return;
  }
  std::lock_guard lk(st.scheduler_mu);
  if (st.scheduler && snapshot) (void)st.scheduler->remove(key.interest_id, *snapshot);
}

void forget_peer_subscriptions(const SensingNode& n, uint64_t peer, Instant now) {
  SensingState& st = *n.state;
  const std::optional<uint64_t> snapshot = scheduler_snapshot(st);
  StreamChanges changes;
  {
    std::lock_guard lk(st.table_mu);
    changes = st.table.remove_peer(peer, now);
  }
  if (!changes.empty()) st.bump_changed();
  for (const auto& [key, change] : changes) propagate_stream_change(n, key, change, snapshot);
}

void forget_peer_in_engine(const SensingNode& n, uint64_t peer, Instant now) {
  SensingState& st = *n.state;
  StreamChanges changes;
  {
    std::lock_guard lk(st.provider_mu);
    SensingProviderState& p = st.provider;
    if (!p.engine) return;
    changes = p.engine->table().remove_peer(peer, now);
    for (const auto& [key, change] : changes) {
      if (change.kind == IntervalChange::Kind::Changed) {
        if (auto* s = p.engine->stream_mut(key)) s->continuity.set_interval(change.interval);
      } else if (change.kind == IntervalChange::Kind::Cleared) {
        p.engine->forget_stream(key);
        const auto reg_key = std::pair(key.name, key.interest_id);
        auto it = p.interest_registrations.find(reg_key);
        if (it != p.interest_registrations.end() &&
            live_origins(it->second.origins, key.name, key.interest_id, p.engine->table(), now).empty()) {
          p.interest_registrations.erase(it);
        }
      }
    }
    p.engine->purge_delivery_states(now);
  }
  if (!changes.empty()) st.bump_changed();
  for (const auto& [key, change] : changes) {
    if (change.kind == IntervalChange::Kind::Changed) {
      SubscribeOutcome out;
      std::optional<Duration> smallest;
      {
        std::lock_guard lk(st.table_mu);
        out = st.table.subscribe(key, SensingSubscriber::audience(), change.interval, st.sensing_lease,
                                 st.audience_id, now);
        smallest = st.table.live_min_interval(key, now);
      }
      if (out.accepted() && smallest) {
        std::lock_guard lk(st.cache_mu);
        st.cache.set_stream_interval(key, smallest);
      }
    } else if (change.kind == IntervalChange::Kind::Cleared) {
      const std::optional<uint64_t> snapshot = scheduler_snapshot(st);
      StreamChanges own;
      {
        std::lock_guard lk(st.table_mu);
        own = st.table.remove_subscriber_everywhere(key.interest_id, key.origin, SensingSubscriber::audience(), now);
      }
      for (const auto& [k, c] : own) propagate_stream_change(n, k, c, snapshot);
    }
  }
}

void sensing_peer_departed(const SensingNode& n, uint64_t peer, Instant now) {
  if (!n.state->enabled) return;
  forget_peer_subscriptions(n, peer, now);
  forget_peer_in_engine(n, peer, now);
  org_audience_peer_lost(n, peer);
}

namespace {

// Marks the followed streams of `origin` broken; true when a view changed.
bool mark_origin_lost(SensingState& st, uint64_t origin) {
  bool changed = false;
  std::lock_guard lk(st.cache_mu);
  for (auto& [key, e] : st.cache.tracker().entries()) {
    if (key.origin != origin || e.state == ContinuityState::Broken) continue;
    const uint8_t before = e.view();
    e.state = ContinuityState::Broken;
    if (e.observed()) e.last_verdict = 2;
    changed |= e.view() != before;
  }
  return changed;
}

}  // namespace

void sensing_peer_failed(const SensingNode& n, uint64_t peer, Instant now,
                         const std::function<bool(uint64_t origin)>& through) {
  SensingState& st = *n.state;
  if (!st.enabled) return;
  std::set<uint64_t> origins;
  {
    std::lock_guard lk(st.cache_mu);
    for (const auto& [k, v] : st.cache.held()) origins.insert(k.origin);
    for (const auto& [k, v] : st.cache.tracker().entries()) origins.insert(k.origin);
  }
  for (uint64_t o : origins) {
    if (o == peer || (through && through(o))) (void)mark_origin_lost(st, o);
  }
  sensing_peer_departed(n, peer, now);
  st.bump_changed();
}

void sensing_origin_unreachable(const SensingNode& n, uint64_t origin, Instant now) {
  SensingState& st = *n.state;
  if (!st.enabled) return;
  {
    std::lock_guard lk(st.table_mu);
    (void)st.table.clear_min_intervals(origin);
  }
  (void)mark_origin_lost(st, origin);
  {
    std::lock_guard lk(st.provider_mu);
    if (st.provider.engine) {
      (void)st.provider.engine->table().clear_min_intervals(origin);
      for (auto& [key, ss] : st.provider.engine->streams()) {
        if (key.origin != origin) continue;
        ss.continuity.state = ContinuityState::Broken;
        if (auto* entry = st.provider.engine->table().find_mut(key)) {
          entry->continuity = static_cast<uint8_t>(ContinuityState::Broken);
        }
      }
    }
  }
  (void)now;
  // The report itself is a change watchers see, whether or not a followed
  // stream's view moved.
  st.bump_changed();
}

void provider_upkeep(const SensingNode& n, Instant now) {
  SensingState& st = *n.state;
  std::vector<SensingDelivery> out;
  {
    std::lock_guard lk(st.provider_mu);
    SensingProviderState& p = st.provider;
    if (!p.engine) return;
    SensingDeliveryEngine& e = *p.engine;
    for (const auto& [key, change] : e.table().expire(now)) {
      if (change.kind == IntervalChange::Kind::Changed) {
        if (auto* s = e.stream_mut(key)) s->continuity.set_interval(change.interval);
      } else if (change.kind == IntervalChange::Kind::Cleared) {
        e.forget_stream(key);
        const auto reg_key = std::pair(key.name, key.interest_id);
        auto it = p.interest_registrations.find(reg_key);
        if (it != p.interest_registrations.end() &&
            live_origins(it->second.origins, key.name, key.interest_id, e.table(), now).empty()) {
          p.interest_registrations.erase(it);
        }
      }
    }
    e.purge_delivery_states(now);
    for (auto& [key, ss] : e.streams()) {
      lapse(ss.continuity, now);
      if (auto* entry = e.table().find_mut(key)) entry->continuity = static_cast<uint8_t>(ss.continuity.state);
      if (!ss.last_sample) continue;
      const SensingSample& sample = *ss.last_sample;
      const bool resync = ss.continuity.state == ContinuityState::Synced;
      for (const auto& sub : e.table().live_subscribers(key, now)) {
        const auto* subscription = e.table().find_subscription(key, sub);
        auto* ds = e.delivery_mut(key, sub);
        if (!subscription || !ds || !due(*ds, sample.epoch, sample.sequence, now)) continue;
        mark_delivered(*ds, sample.status, sample.epoch, sample.sequence, now, subscription->interval);
        out.push_back(SensingDelivery{sub, sample, resync});
      }
    }
  }
  if (!out.empty()) send_sensing_deliveries(n, out, now);
}

void subscriber_upkeep(const SensingNode& n, Instant now) {
  SensingState& st = *n.state;

  // A: expiry of the node's own table.
  {
    const std::optional<uint64_t> snapshot = scheduler_snapshot(st);
    std::unique_lock plan(st.plan_mu);
    StreamChanges changes;
    {
      std::lock_guard lk(st.table_mu);
      changes = st.table.expire(now);
    }
    std::vector<SensingStreamKey> cancels;
    for (const auto& [key, change] : changes) {
      if (change.kind == IntervalChange::Kind::Changed) {
        std::lock_guard lk(st.cache_mu);
        st.cache.set_stream_interval(key, change.interval);
      } else if (change.kind == IntervalChange::Kind::Cleared) {
        {
          std::lock_guard lk(st.cache_mu);
          st.cache.remove_relay(key);
          st.cache.forget_stream(key);
        }
        if (key.origin != n.local_node_id) {
          cancels.push_back(key);
        } else if (snapshot) {
          std::lock_guard lk(st.scheduler_mu);
          if (st.scheduler) (void)st.scheduler->remove(key.interest_id, *snapshot);
        }
      }
    }
    plan.unlock();
    for (const auto& key : cancels) send_cancel(n, key);
  }

  // B: stale relay records whose stream the table no longer holds.
  {
    std::vector<SensingStreamKey> stale;
    {
      std::lock_guard lk(st.cache_mu);
      for (const auto& [key, at] : st.cache.relay_records()) {
        if (age(now, at) >= st.sensing_lease) stale.push_back(key);
      }
    }
    if (!stale.empty()) {
      std::lock_guard lk(st.table_mu);
      std::erase_if(stale, [&](const SensingStreamKey& k) { return st.table.find(k) != nullptr; });
    }
    if (!stale.empty()) {
      std::lock_guard lk(st.cache_mu);
      for (const auto& k : stale) st.cache.drop_relay_record(k);
    }
  }

  // C: lapse of followed streams, with the change signal.
  {
    bool changed = false;
    {
      std::lock_guard lk(st.cache_mu);
      for (auto& [key, e] : st.cache.tracker().entries()) {
        const uint8_t before = e.view();
        if (!e.observed()) {
          lapse(e, now);
        } else if (now >= e.deadline) {
          e.state = ContinuityState::Broken;
          e.last_verdict = 2;
        }
        changed |= e.view() != before;
      }
    }
    if (changed) st.bump_changed();
  }

  // D and E: reconcile delivery states with the table, then re-deliver the
  // held attestation to every due subscriber.
  struct DueItem {
    SensingSubscriber sub;
    SensingStreamKey key;
    Duration interval;
  };
  std::vector<DueItem> due_list;
  std::vector<std::pair<Bytes, std::pair<uint64_t, bool>>> peer_frames;
  std::vector<std::pair<SensingStreamKey, std::pair<SignedSensingAttestation, bool>>> handoffs;
  bool touched_changed = false;
  {
    std::vector<std::pair<SensingStreamKey, ContinuityState>> states;
    std::vector<std::tuple<SensingStreamKey, SensingSubscriber, bool>> deliveries;
    {
      std::lock_guard lk(st.cache_mu);
      for (auto& [key, e] : st.cache.stream_continuity()) {
        lapse(e, now);
        states.emplace_back(key, e.state);
      }
      (void)st.cache.prune_deliveries([&](const SensingStreamKey& k, const SensingSubscriber& s) {
        deliveries.emplace_back(k, s, false);
        return true;
      });
      for (auto& [k, s, pending] : deliveries) {
        if (const auto* ds = st.cache.delivery_state(k, s)) pending = ds->pending;
      }
    }
    std::lock_guard plan(st.plan_mu);
    std::vector<std::pair<SensingStreamKey, SensingSubscriber>> stale;
    std::vector<std::pair<SensingStreamKey, Duration>> local_interval;
    {
      std::lock_guard lk(st.table_mu);
      for (const auto& [key, state] : states) {
        if (auto* entry = st.table.find_mut(key)) entry->continuity = static_cast<uint8_t>(state);
      }
      for (const auto& [key, sub, pending] : deliveries) {
        const auto* s = st.table.find_subscription(key, sub);
        if (s && s->live(now)) {
          if (sub.is_local()) {
            if (auto m = st.table.live_min_interval(key, now, true)) local_interval.emplace_back(key, *m);
          }
          if (pending) due_list.push_back(DueItem{sub, key, s->interval});
        } else {
          stale.emplace_back(key, sub);
        }
      }
    }
    std::lock_guard lk(st.cache_mu);
    if (!stale.empty()) {
      (void)st.cache.prune_deliveries([&](const SensingStreamKey& k, const SensingSubscriber& s) {
        return std::find(stale.begin(), stale.end(), std::pair(k, s)) == stale.end();
      });
    }
    std::vector<SensingStreamKey> touched;
    for (const DueItem& item : due_list) {
      bool resync = false;
      if (auto it = st.cache.stream_continuity().find(item.key); it != st.cache.stream_continuity().end()) {
        resync = it->second.state == ContinuityState::Synced;
      }
      const auto* held = st.cache.held_attestation(item.key);
      SensingDeliveryState* ds = st.cache.delivery_state(item.key, item.sub);
      if (!held || !ds) continue;
      const SignedSensingAttestation a = *held;
      if (!due(*ds, a.body.epoch, a.body.sequence, now)) continue;
      mark_delivered(*ds, a.body.status, a.body.epoch, a.body.sequence, now, item.interval);
      switch (item.sub.kind) {
        case SensingSubscriber::Kind::Local:
        case SensingSubscriber::Kind::Plan: {
          if (std::find(touched.begin(), touched.end(), item.key) != touched.end()) break;
          touched.push_back(item.key);
          Duration interval = item.interval;
          for (const auto& [k, m] : local_interval) {
            if (k == item.key) {
              interval = m;
              break;
            }
          }
          touched_changed |= st.cache.tracker().touch(item.key, a.body, resync, interval, st.continuity_miss_count, now);
          break;
        }
        case SensingSubscriber::Kind::Audience:
          handoffs.emplace_back(item.key, std::pair(a, resync));
          break;
        case SensingSubscriber::Kind::Peer:
          if (auto bytes = encode_sensing_attestation(a)) {
            peer_frames.emplace_back(Bytes::from_vector(std::move(*bytes)), std::pair(item.sub.node, resync));
          }
          break;
      }
    }
  }
  for (const auto& [key, ar] : handoffs) {
    auto sample = sample_from_attestation(key, ar.first);
    if (!sample) continue;
    std::vector<SensingDelivery> out;
    {
      std::lock_guard lk(st.provider_mu);
      if (st.provider.engine) out = st.provider.engine->publish(now, *sample, ar.second);
    }
    if (!out.empty()) send_sensing_deliveries(n, out, now);
  }
  if (touched_changed) st.bump_changed();
  for (auto& [bytes, to] : peer_frames) {
    if (n.send) {
      n.send(to.first, to.second ? kSensingAttestationLiveStream : kSensingAttestationReplayStream,
             static_cast<uint16_t>(kSensingAttestationSubprotocol), bytes);
    }
  }

  // F: lease expiry and garbage collection of streams nothing holds.
  {
    std::set<std::pair<std::string, InterestId>> leased;
    {
      std::lock_guard lk(st.leases_mu);
      std::erase_if(st.interest_leases, [&](const auto& kv) { return kv.second.expires_at <= now; });
      for (const auto& [k, l] : st.interest_leases) leased.insert(k);
    }
    std::lock_guard plan(st.plan_mu);
    std::vector<SensingStreamKey> keys;
    {
      std::lock_guard lk(st.cache_mu);
      auto add = [&](const SensingStreamKey& k) {
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
      };
      for (const auto& [k, v] : st.cache.held()) add(k);
      for (const auto& [k, v] : st.cache.stream_continuity()) add(k);
      for (const auto& [k, v] : st.cache.tracker().entries()) add(k);
      (void)st.cache.prune_deliveries([&](const SensingStreamKey& k, const SensingSubscriber&) {
        add(k);
        return true;
      });
    }
    std::vector<SensingStreamKey> drop;
    std::vector<std::pair<SensingStreamKey, std::optional<Duration>>> refresh;
    {
      std::lock_guard lk(st.table_mu);
      for (const auto& k : keys) {
        if (leased.contains(std::pair(k.name, k.interest_id))) continue;
        if (st.table.live_subscribers(k, now).empty()) {
          drop.push_back(k);
        } else {
          refresh.emplace_back(k, st.table.live_min_interval(k, now, true));
        }
      }
    }
    bool changed = false;
    if (!drop.empty() || !refresh.empty()) {
      std::lock_guard lk(st.cache_mu);
      for (const auto& k : drop) {
        changed |= st.cache.tracker().find(k) != nullptr;
        st.cache.remove_relay(k);
        st.cache.forget_stream(k);
      }
      for (const auto& [k, m] : refresh) {
        if (!m) {
          changed |= st.cache.tracker().remove(k);
        } else if (auto* e = st.cache.tracker().find_mut(k)) {
          const uint8_t before = e->view();
          e->set_interval(*m);
          changed |= e->view() != before;
        }
      }
    }
    if (changed) st.bump_changed();
  }
}

void sensing_upkeep(const SensingNode& n, Instant now) {
  if (!n.state->enabled) return;
  provider_upkeep(n, now);
  subscriber_upkeep(n, now);
  org_audience_upkeep(n, now);
  std::lock_guard lk(n.state->expectations_mu);
  (void)n.state->expectations.prune(now);
}

}  // namespace zor::mesh::sensing
