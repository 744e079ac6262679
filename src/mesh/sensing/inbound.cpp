// Inbound sensing: 0x0C02 control messages and 0x0C03 attestations, the
// origin's scheduling and floor notices, and the delivery sender.
#include <algorithm>
#include <chrono>

#include "mesh/sensing/node_ops.h"
#include "mesh/sensing/org_send.h"
#include "mesh/sensing/ops.h"
#include "mesh/sensing_state.h"

namespace zor::mesh::sensing {

namespace {

using Stats = SensingStats;

Bytes to_bytes(std::vector<uint8_t>&& v) { return Bytes::from_vector(std::move(v)); }

void send_attestation_bytes(const SensingNode& n, uint64_t to, uint64_t stream, const Bytes& bytes) {
  if (n.send) n.send(to, stream, static_cast<uint16_t>(kSensingAttestationSubprotocol), bytes);
}

bool timing_ok(const SensingState& st, Duration interval, Duration lease) {
  return !interval.is_zero() && interval <= st.sensing_lease && !lease.is_zero();
}

Duration cut_lease(const SensingState& st, Duration lease) { return std::min(lease, st.sensing_lease); }

// A plain interest may not address this node's organisation audience.
bool claims_org_audience(const SensingNode& n, const Id32& subject) {
  if (!n.org.own_commitment) return false;
  const std::optional<Id32> own = n.org.own_commitment();
  return own && *own == subject;
}

// ---- registration at a fleet node (variant 0) ----

void handle_register(const SensingNode& n, const SensingInterestMsg& m, const SensingControl& whole, uint64_t sender,
                     Instant now) {
  SensingState& st = *n.state;
  if (!timing_ok(st, m.interval, m.lease)) return;
  if (m.subscriber != sender) {
    Stats::bump(st.stats.messages_rejected);
    Stats::bump(st.stats.origin_rejected);
    return;
  }
  auto rec = build_interest_record(whole, st.stats);
  if (!rec) return;
  const SensingInterest& interest = *rec;
  const Duration lease = cut_lease(st, m.lease);
  const InterestId id = sensing_interest_id(interest);
  const std::vector<SensingCandidate> candidates = n.candidates ? n.candidates(interest.name) : std::vector<SensingCandidate>{};

  std::vector<SensingDelivery> immediate;
  std::vector<std::pair<uint64_t, Duration>> targets;  // origin, the engine's smallest live interval
  {
    std::lock_guard lk(st.provider_mu);
    SensingProviderState& p = st.provider;
    if (!p.engine) return;
    const auto reg_key = std::pair(interest.name, id);
    auto reg = p.interest_registrations.find(reg_key);
    if (reg == p.interest_registrations.end()) {
      auto plan = select_sensing_targets(interest.scope, interest.cardinality, candidates, interest.subject, n.targets);
      if (!plan || plan->primary.empty()) {
        Stats::bump(st.stats.register_unrouted);
        return;
      }
      std::vector<uint64_t> origins = plan->primary;
      origins.insert(origins.end(), plan->standby.begin(), plan->standby.end());
      reg = p.interest_registrations.emplace(reg_key, SensingProviderState::Registration{interest, std::move(origins)})
                .first;
    } else if (reg->second.interest.subject != interest.subject) {
      Stats::bump(st.stats.origin_rejected);
      return;
    }
    // The assignment is the first origin; the rest are backups.
    const uint64_t origin = reg->second.origins.front();
    const SensingStreamKey key{interest.name, id, origin};
    auto r = p.engine->subscribe(key, SensingSubscriber::peer(sender), m.interval, lease, interest.subject, now);
    if (!r.outcome.accepted()) {
      if (r.outcome.kind == SubscribeOutcome::Kind::SubscriberLimitReached) Stats::bump(st.stats.interest_over_limit);
      return;
    }
    if (r.immediate) immediate.push_back(*r.immediate);
    if (auto mi = p.engine->table().live_min_interval(key, now)) targets.emplace_back(origin, *mi);
  }
  Stats::bump(st.stats.interests_accepted);
  Stats::bump(st.stats.accepted_by_class[0]);
  st.bump_changed();
  if (!immediate.empty()) send_sensing_deliveries(n, immediate, now);

  for (const auto& [origin, interval] : targets) {
    const SensingStreamKey key{interest.name, id, origin};
    SubscribeOutcome out;
    {
      std::lock_guard lk(st.table_mu);
      out = st.table.subscribe(key, SensingSubscriber::audience(), interval, lease, st.audience_id, now);
    }
    if (!out.accepted()) continue;
    if (origin == n.local_node_id) {
      schedule_origin_emission(n, key, interest, SensingSubscriber::audience(), now);
      continue;
    }
    std::optional<Duration> smallest;
    {
      std::lock_guard lk(st.table_mu);
      smallest = st.table.live_min_interval(key, now);
    }
    if (!smallest) continue;
    if (!st.throttle.allow(origin, id, SensingForwardThrottle::gap_for_lease(lease), now)) {
      Stats::bump(st.stats.forwards_throttled);
      continue;
    }
    Stats::bump(st.stats.forwards_sent);
    send_sensing_control(n, origin, build_forward_message(interest, origin, *smallest, lease));
  }
}

// ---- cancel ----

void handle_cancel(const SensingNode& n, const CancelMsg& m, uint64_t sender, Instant now) {
  SensingState& st = *n.state;
  Stats::bump(st.stats.cancels_received);
  std::optional<uint64_t> snapshot;
  {
    std::lock_guard lk(st.scheduler_mu);
    if (st.scheduler) snapshot = st.scheduler->counter();
  }
  StreamChanges changes;
  {
    std::lock_guard lk(st.table_mu);
    changes = st.table.remove_subscriber_everywhere(m.interest_id, m.origin, SensingSubscriber::peer(sender), now);
  }
  if (!changes.empty()) st.bump_changed();
  for (const auto& [key, change] : changes) propagate_stream_change(n, key, change, snapshot);
  org_member_cancelled(n, m.interest_id, m.origin, sender, now, snapshot);
}

// A new member of a stream's organisation audience receives what is held
// of the stream through the organisation delivery (never twice, so members
// that have it get nothing).
void replay_to_org_members(const SensingNode& n, const SensingStreamKey& key, Instant now) {
  SensingState& st = *n.state;
  std::optional<SignedSensingAttestation> held;
  {
    std::lock_guard lk(st.cache_mu);
    if (const auto* h = st.cache.held_attestation(key)) held = *h;
  }
  if (held) deliver_to_org_audiences(n, *held, false, now);
}

// ---- attestation intake helpers ----

bool wanted(const SensingNode& n, const SensingStreamKey& key, Instant now, std::optional<SensingLease>& lease) {
  SensingState& st = *n.state;
  {
    std::lock_guard lk(st.table_mu);
    if (!st.table.live_subscribers(key, now).empty()) return true;
  }
  std::lock_guard lk(st.leases_mu);
  auto it = st.interest_leases.find(std::pair(key.name, key.interest_id));
  if (it == st.interest_leases.end() || it->second.expires_at <= now) return false;
  lease = it->second;
  return true;
}

void handle_floor_notice(const SensingNode& n, const SensingStreamKey& key, const SignedSensingAttestation& s,
                         const Bytes& raw, Instant now) {
  SensingState& st = *n.state;
  const Duration floor = s.body.period;
  if (floor.is_zero() || floor > st.sensing_lease) {
    Stats::bump(st.stats.messages_rejected);
    return;
  }
  Stats::bump(st.stats.floor_notices_received);
  {
    std::lock_guard lk(st.notices_mu);
    const auto k = std::pair(key.name, key.interest_id);
    if (st.floor_notices.size() < SensingState::kMaxFloorNotices || st.floor_notices.contains(k)) {
      st.floor_notices[k] = s;
    }
  }
  std::optional<uint64_t> snapshot;
  {
    std::lock_guard lk(st.scheduler_mu);
    if (st.scheduler) snapshot = st.scheduler->counter();
  }
  SensingTable::FloorResult fr;
  std::optional<Duration> smallest;
  {
    std::lock_guard plan(st.plan_mu);
    std::lock_guard lk(st.table_mu);
    fr = st.table.set_min_interval(key, floor, now);
    if (st.table.find(key)) {
      st.table.refresh_effective_interval(key, now);
      smallest = st.table.live_min_interval(key, now, true);
    }
  }
  {
    std::lock_guard lk(st.cache_mu);
    st.cache.set_stream_interval(key, smallest);
  }
  bool audience = false;
  for (const auto& sub : fr.removed) {
    if (sub.kind == SensingSubscriber::Kind::Peer) send_attestation_bytes(n, sub.node, kSensingAttestationLiveStream, raw);
    if (sub.kind == SensingSubscriber::Kind::Audience) audience = true;
  }
  if (audience) {
    apply_floor_notice(n, key, floor, raw, now);
    apply_org_floor(n, key, floor, raw, now);
  }
  if (fr.change.kind == IntervalChange::Kind::Cleared) {
    // Organisation members at or above the floor may have taken the stream
    // back: then it is still wanted upstream.
    bool held_again = false;
    {
      std::lock_guard lk(st.table_mu);
      held_again = !st.table.live_subscribers(key, now).empty();
    }
    if (!held_again) propagate_stream_change(n, key, fr.change, snapshot);
  }
}

}  // namespace

void send_sensing_control(const SensingNode& n, uint64_t to, const SensingControl& m) {
  auto bytes = encode_sensing_control(m);
  if (!bytes || !n.send) return;
  n.send(to, kSensingControlStream, static_cast<uint16_t>(kSensingControlSubprotocol), to_bytes(std::move(*bytes)));
}

std::optional<SensingSample> sample_from_attestation(const SensingStreamKey& key, const SignedSensingAttestation& s) {
  const SensingAttestation& a = s.body;
  if (a.name != key.name || a.interest_id != key.interest_id) return std::nullopt;
  return SensingSample{key.name,  key.interest_id, a.origin,   a.revision, a.period,
                       a.window,  a.epoch,         a.sequence, sensing_attestation_digest(a), a.status};
}

void handle_control_event(const SensingNode& n, uint64_t sender, std::span<const uint8_t> event, Instant now) {
  SensingState& st = *n.state;
  if (!st.enabled || sender == 0) return;
  // A sender in cooldown (too many refused proofs or other failed
  // authentications) is not heard until its block passes.
  if (n.strikes && n.strikes->is_blocked(sender, now)) {
    Stats::bump(st.stats.messages_rejected);
    return;
  }
  auto decoded = decode_sensing_control(event);
  if (!decoded) {
    Stats::bump(st.stats.messages_rejected);
    return;
  }
  const SensingControl& m = *decoded;
  switch (m.index()) {
    case 0:
      if (claims_org_audience(n, std::get<SensingInterestMsg>(m).subject)) {
        Stats::bump(st.stats.messages_rejected);
        return;
      }
      handle_register(n, std::get<SensingInterestMsg>(m), m, sender, now);
      return;
    case 1: {
      const auto& oi = std::get<OriginInterestMsg>(m);
      if (claims_org_audience(n, oi.subject)) {
        Stats::bump(st.stats.messages_rejected);
        return;
      }
      auto rec = build_interest_record(m, st.stats);
      if (!rec) return;
      handle_sensing_interest(n, InboundSensingInterest{oi.origin, oi.interval, oi.lease, *rec, false, oi.subject},
                              sender, now);
      return;
    }
    case 2:
      handle_cancel(n, std::get<CancelMsg>(m), sender, now);
      return;
    case 3:
      // Organisation-bound registrations are decoded and otherwise ignored.
      return;
    case 4: {
      const auto& ooi = std::get<OrgOriginInterestMsg>(m);
      const OriginInterestMsg& oi = ooi.base;
      if (!timing_ok(st, oi.interval, oi.lease)) {
        Stats::bump(st.stats.messages_rejected);
        return;
      }
      auto rec = accept_attested_interest(m, st.stats);
      if (!rec) {
        if (rec.error() == kRefuseScopeMismatch) Stats::bump(st.stats.messages_rejected);
        if (n.strikes) n.strikes->record_strike(sender, now);
        return;
      }
      // The proof is checked against this node's organisation state; the
      // organisation it names becomes the interest's audience root.
      // The message names its origin, not its sender (the flag is set).
      OrgProofRequest request;
      request.sender = sender;
      request.flag = 1;
      request.node = oi.origin;
      request.commitment = oi.subject;
      request.proof = ooi.proof;
      request.unix_secs = sensing_unix_secs(n);
      const OrgProofCheck check = n.org.check ? n.org.check(request, st.stats.org_audience) : OrgProofCheck{};
      switch (check.kind) {
        case OrgProofCheck::Kind::NoContext:
          Stats::bump(st.stats.attestation_context_missing);
          return;
        case OrgProofCheck::Kind::Refused:
          Stats::bump(st.stats.attestation_context_refused);
          if (n.strikes) n.strikes->record_strike(sender, now);
          return;
        case OrgProofCheck::Kind::Accepted:
          // A proof that holds clears the sender's earlier failures.
          if (n.strikes) n.strikes->forgive(sender);
          break;
      }
      handle_sensing_interest(n, InboundSensingInterest{oi.origin, oi.interval, oi.lease, *rec, true, check.org_id},
                              sender, now, &check.snapshot);
      return;
    }
    default:
      return;
  }
}

uint64_t sensing_unix_secs(const SensingNode& n) {
  if (n.unix_secs) return n.unix_secs();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

void handle_sensing_interest(const SensingNode& n, const InboundSensingInterest& in, uint64_t sender, Instant now,
                             const OrgProofSnapshot* proof) {
  SensingState& st = *n.state;
  if (in.interval.is_zero() || in.interval > st.sensing_lease) return;
  if (in.lease.is_zero()) return;
  // An organisation-bound interest arrives only with the snapshot of its
  // proof check, a plain one never with one.
  if (in.org_bound != (proof != nullptr)) return;
  const Duration lease = cut_lease(st, in.lease);
  const InterestId id = sensing_interest_id(in.interest);
  const SensingStreamKey key{in.interest.name, id, in.origin};
  // A plain interest subscribes its sender; an organisation-bound one makes
  // the sender a member of the organisation's audience of the stream, which
  // receives the stream through the organisation-audience delivery.
  const SensingSubscriber sub = in.org_bound ? SensingSubscriber::audience() : SensingSubscriber::peer(sender);

  SubscribeOutcome out;
  {
    std::lock_guard lk(st.table_mu);
    if (in.org_bound) {
      // The organisation state must still be what the proof was checked
      // against; the audience is then the organisation's commitment.
      if (!n.org.current || !n.org.current(*proof)) {
        Stats::bump(st.stats.org_interest_stale);
        return;
      }
      const OrgAdmission admission =
          admit_org_member_locked(st, key, sender, org_audience_digest(in.audience_root), in.interval, lease, now);
      if (admission.refused) return;
      out = admission.out;
    } else {
      out = st.table.subscribe(key, sub, in.interval, lease, in.audience_root, now);
    }
  }
  const bool at_origin = in.origin == n.local_node_id;
  switch (out.kind) {
    case SubscribeOutcome::Kind::SubscriberLimitReached:
      Stats::bump(st.stats.interest_over_limit);
      return;
    case SubscribeOutcome::Kind::BelowMinInterval: {
      if (!at_origin) return;
      Stats::bump(st.stats.attestations_emitted);
      std::optional<SensingAttestation> notice;
      {
        std::lock_guard lk(st.scheduler_mu);
        if (st.scheduler) {
          notice = st.scheduler->next_attestation(in.interest, out.min_interval,
                                                  st.sensing_changed.load(std::memory_order_acquire));
        }
      }
      if (!notice) return;
      if (auto bytes = sign_and_encode(n, *notice)) send_attestation_bytes(n, sender, kSensingAttestationLiveStream, *bytes);
      return;
    }
    case SubscribeOutcome::Kind::Accepted:
      break;
  }
  if (at_origin) {
    using SK = SensingScope::Kind;
    if (in.interest.scope.kind != SK::Node && in.interest.scope.kind != SK::Nodes) {
      Stats::bump(st.stats.wide_scope_interest);
      size_t peers = 0;
      {
        std::lock_guard lk(st.table_mu);
        for (const auto& s : st.table.live_subscribers(key, now)) peers += s.kind == SensingSubscriber::Kind::Peer;
      }
      if (peers > 1) Stats::bump(st.stats.shared_stream);
    }
    if (in.org_bound) replay_to_org_members(n, key, now);
    schedule_origin_emission(n, key, in.interest, sub, now);
    return;
  }
  if (out.change.kind == IntervalChange::Kind::Cleared) {
    send_sensing_control(n, in.origin, build_cancel_message(id, in.origin));
    return;
  }
  // A relay: replay the held attestation to a new subscriber, then forward.
  std::optional<SignedSensingAttestation> replay;
  if (in.org_bound) {
    {
      std::lock_guard lk(st.cache_mu);
      st.cache.note_relay(key, now);
    }
    replay_to_org_members(n, key, now);
  } else {
    std::lock_guard lk(st.cache_mu);
    st.cache.note_relay(key, now);
    if (!st.cache.has_delivery_state(key, sub)) {
      if (const auto* held = st.cache.held_attestation(key)) {
        SensingDeliveryState ds;
        ds.has_last = true;
        ds.last_epoch = held->body.epoch;
        ds.last_sequence = held->body.sequence;
        ds.delivered_status = held->body.status;
        ds.pending = false;
        ds.next_allowed = instant_add(now, in.interval);
        st.cache.insert_delivery_state(key, sub, ds);
        replay = *held;
      }
    }
  }
  if (replay) {
    if (auto bytes = encode_sensing_attestation(*replay)) {
      send_attestation_bytes(n, sender, kSensingAttestationReplayStream, to_bytes(std::move(*bytes)));
    }
  }
  std::optional<Duration> smallest;
  {
    std::lock_guard lk(st.table_mu);
    smallest = st.table.live_min_interval(key, now);
  }
  if (!smallest) return;
  {
    std::lock_guard lk(st.cache_mu);
    st.cache.set_stream_interval(key, smallest);
  }
  if (!st.throttle.allow(in.origin, id, SensingForwardThrottle::gap_for_lease(lease), now)) {
    Stats::bump(st.stats.forwards_throttled);
    return;
  }
  if (in.org_bound) {
    // Onwards it carries this node's own proof for the organisation.
    const std::optional<OrgAudienceProofBytes> own =
        n.org.own_proof ? n.org.own_proof(in.audience_root, sensing_unix_secs(n)) : std::nullopt;
    if (!own) return;
    Stats::bump(st.stats.forwards_sent);
    send_sensing_control(n, in.origin, build_attested_forward_message(in.interest, in.origin, *smallest, lease, *own));
    return;
  }
  Stats::bump(st.stats.forwards_sent);
  send_sensing_control(n, in.origin, build_forward_message(in.interest, in.origin, *smallest, lease));
}

void handle_attestation_event(const SensingNode& n, uint64_t sender, uint64_t stream_id,
                              std::span<const uint8_t> event, Instant now) {
  SensingState& st = *n.state;
  if (!st.enabled || sender == 0) return;
  if (stream_id != kSensingAttestationLiveStream && stream_id != kSensingAttestationReplayStream) {
    Stats::bump(st.stats.messages_rejected);
    return;
  }
  auto decoded = decode_sensing_attestation(event);
  if (!decoded) {
    Stats::bump(st.stats.messages_rejected);
    return;
  }
  const SignedSensingAttestation& s = *decoded;
  const SensingAttestation& a = s.body;
  const SensingStreamKey key{a.name, a.interest_id, a.origin};
  std::optional<AudienceExpectation> expected;
  {
    std::lock_guard lk(st.expectations_mu);
    expected = st.expectations.live(a.name, a.interest_id, now);
  }
  std::optional<SensingLease> lease;
  const bool subscribed = wanted(n, key, now, lease);
  if (!subscribed && !expected) return;
  const std::optional<identity::EntityId> signer = n.entity_of ? n.entity_of(a.origin) : std::nullopt;
  if (!signer) return;
  if (!verify_sensing_attestation(s, *signer)) {
    Stats::bump(st.stats.messages_rejected);
    return;
  }
  if (expected && expected->signer != signer->bytes) {
    // Another signer than the audience expects: not taken on its account.
    Stats::bump(st.stats.origin_rejected);
    expected.reset();
    if (!subscribed) return;
  }
  const Bytes raw = Bytes::copy_from(event);
  if (a.event.tag == kOwnAttestationEvent.tag) {
    if (subscribed) handle_floor_notice(n, key, s, raw, now);
    return;
  }
  // Taken only for the expectation: it is consumed before the attestation
  // is held, so two copies racing in take it once.
  bool expectation_met = false;
  if (expected && !subscribed) {
    std::lock_guard lk(st.expectations_mu);
    if (!st.expectations.take(a.name, a.interest_id)) return;
    expectation_met = true;
  }
  const bool live_stream = stream_id == kSensingAttestationLiveStream;

  // A subscriber of this node's own lease: follow the origin that answered.
  if (lease) {
    std::lock_guard lk(st.table_mu);
    if (st.table.live_subscribers(key, now).empty()) {
      const Duration left = age(lease->expires_at, now);
      const auto out = st.table.subscribe(key, SensingSubscriber::local(), lease->interval, left, st.audience_id, now);
      if (!out.accepted()) return;
    }
  }

  std::vector<uint64_t> forward;
  bool audience = false;
  bool changed = false;
  {
    std::lock_guard lk(st.table_mu);
    const auto subs = st.table.live_subscribers(key, now);
    const std::optional<Duration> local_min = st.table.live_min_interval(key, now, true);
    std::lock_guard ck(st.cache_mu);
    // Per stream, the held attestation orders what comes in: an older one
    // is not taken, the same one again is a duplicate, the same position
    // with other content is a conflict.
    if (const auto* held = st.cache.held_attestation(key)) {
      const auto mine = std::pair(a.epoch, a.sequence);
      const auto theirs = std::pair(held->body.epoch, held->body.sequence);
      if (mine < theirs) {
        Stats::bump(st.stats.continuity_conflicts);
        return;
      }
      if (mine == theirs) {
        if (held->body != a) Stats::bump(st.stats.messages_rejected);
        return;
      }
    }
    st.cache.hold(key, s);
    st.cache.note_origin(a.origin, now);
    bool touched = false;
    for (const auto& sub : subs) {
      switch (sub.kind) {
        case SensingSubscriber::Kind::Peer: {
          if (sub.node == sender || sub.node == a.origin) break;
          const SensingSubscription* subscription = st.table.find_subscription(key, sub);
          if (!subscription) break;
          st.cache.insert_delivery_state(key, sub, SensingDeliveryState{});
          SensingDeliveryState* ds = st.cache.delivery_state(key, sub);
          if (now < ds->next_allowed && ds->delivered_status == a.status) {
            ds->pending = true;  // the upkeep re-delivers it when due
            break;
          }
          ds->delivered_status = a.status;
          ds->has_last = true;
          ds->last_epoch = a.epoch;
          ds->last_sequence = a.sequence;
          ds->next_allowed = instant_add(now, subscription->interval);
          ds->pending = false;
          forward.push_back(sub.node);
          break;
        }
        case SensingSubscriber::Kind::Local:
        case SensingSubscriber::Kind::Plan:
          if (!touched) {
            touched = true;
            changed = st.cache.tracker().touch(key, a, false, local_min.value_or(a.period), st.continuity_miss_count,
                                               now);
          }
          break;
        case SensingSubscriber::Kind::Audience:
          audience = true;
          break;
      }
    }
  }
  if (expected && !expectation_met) {
    std::lock_guard lk(st.expectations_mu);
    expectation_met = st.expectations.take(a.name, a.interest_id);
  }
  if (expectation_met) {
    Stats::bump(st.stats.expectations_met);
    std::lock_guard lk(st.cache_mu);
    const auto* held = st.cache.held_attestation(key);
    if (held && held->body == a) {
      changed |= st.cache.tracker().touch(key, a, false, a.period, st.continuity_miss_count, now);
    }
  }
  if (changed) st.bump_changed();
  Stats::bump(st.stats.attestations_forwarded, forward.size());
  for (uint64_t to : forward) send_attestation_bytes(n, to, stream_id, raw);
  if (audience) {
    if (auto sample = sample_from_attestation(key, s)) {
      std::vector<SensingDelivery> out;
      {
        std::lock_guard lk(st.provider_mu);
        if (st.provider.engine) out = st.provider.engine->publish(now, *sample, live_stream);
      }
      if (!out.empty()) send_sensing_deliveries(n, out, now);
    }
    deliver_to_org_audiences(n, s, live_stream, now, sender);
  }
}

void send_sensing_deliveries(const SensingNode& n, const std::vector<SensingDelivery>& deliveries, Instant now) {
  SensingState& st = *n.state;
  bool changed = false;
  for (const SensingDelivery& d : deliveries) {
    const SensingStreamKey key = d.sample.key();
    std::optional<SignedSensingAttestation> copy;
    {
      std::lock_guard lk(st.cache_mu);
      const auto* held = st.cache.held_attestation(key);
      if (held && held->body.epoch == d.sample.epoch && held->body.sequence == d.sample.sequence) copy = *held;
      if (copy && d.to.is_local()) {
        changed |= st.cache.tracker().touch(key, copy->body, d.resync, copy->body.period, st.continuity_miss_count, now);
      }
    }
    if (!copy || d.to.kind != SensingSubscriber::Kind::Peer) continue;
    if (auto bytes = encode_sensing_attestation(*copy)) {
      send_attestation_bytes(n, d.to.node, d.resync ? kSensingAttestationLiveStream : kSensingAttestationReplayStream,
                             to_bytes(std::move(*bytes)));
    }
  }
  if (changed) st.bump_changed();
}

bool register_sensing_interest(const SensingNode& n, uint64_t via, const SensingInterest& interest, Duration interval,
                               Duration lease, Instant now) {
  SensingState& st = *n.state;
  if (!st.enabled || interval.is_zero() || lease.is_zero()) return false;
  SensingInterestMsg m;
  m.interest = interest_block_of(interest);
  m.subject = interest.subject;
  m.interval = interval;
  m.lease = lease;
  m.interest_id = sensing_interest_id(interest);
  m.subscriber = n.local_node_id;
  auto bytes = encode_sensing_control(SensingControl{m});
  if (!bytes) return false;
  {
    std::lock_guard lk(st.leases_mu);
    st.interest_leases[std::pair(interest.name, m.interest_id)] = SensingLease{interest, interval, instant_add(now, lease)};
  }
  st.bump_changed();
  if (n.send) n.send(via, kSensingControlStream, static_cast<uint16_t>(kSensingControlSubprotocol), to_bytes(std::move(*bytes)));
  return true;
}

}  // namespace zor::mesh::sensing
