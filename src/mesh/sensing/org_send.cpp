#include "mesh/sensing/org_send.h"

#include "mesh/sensing_state.h"

namespace zor::mesh::sensing {

using Stats = SensingStats;

bool add_org_audience_member(const SensingNode& n, const SensingStreamKey& key, uint64_t member, const Id32& audience,
                             Duration interval, Duration lease, Instant now) {
  SensingState& st = *n.state;
  std::lock_guard lk(st.org_delivery_mu);
  if (!st.org_delivery) st.org_delivery.emplace();
  const auto out = st.org_delivery->add(key, member, audience, interval, lease, now);
  if (out == OrgAudienceDelivery::AddOutcome::Added || out == OrgAudienceDelivery::AddOutcome::Refreshed) return true;
  Stats::bump(st.stats.org_members_refused);
  return false;
}

OrgAdmission admit_org_member_locked(SensingState& st, const SensingStreamKey& key, uint64_t member,
                                     const Id32& audience, Duration interval, Duration lease, Instant now) {
  OrgAdmission r;
  if (const SensingStreamEntry* e = st.table.find(key); e && e->min_interval && interval < *e->min_interval) {
    r.out = {SubscribeOutcome::Kind::BelowMinInterval, {}, *e->min_interval};
    return r;
  }
  std::optional<OrgAudienceDelivery::LiveSpan> span;
  OrgAudienceDelivery::AddOutcome added;
  {
    std::lock_guard lk(st.org_delivery_mu);
    if (!st.org_delivery) st.org_delivery.emplace();
    added = st.org_delivery->add(key, member, audience, interval, lease, now);
    span = st.org_delivery->live_span(key, now);
  }
  if (added != OrgAudienceDelivery::AddOutcome::Added && added != OrgAudienceDelivery::AddOutcome::Refreshed) {
    Stats::bump(st.stats.org_members_refused);
    r.out = {SubscribeOutcome::Kind::SubscriberLimitReached, {}, {}};
    r.refused = true;
    return r;
  }
  // The member just added is live, so the span is there.
  r.out = st.table.subscribe(key, SensingSubscriber::audience(), span->interval, age(span->expires_at, now),
                             span->audience, now);
  if (!r.out.accepted()) {
    if (added == OrgAudienceDelivery::AddOutcome::Added) {
      std::lock_guard lk(st.org_delivery_mu);
      (void)st.org_delivery->remove(key, member);
    }
    return r;
  }
  r.admitted = true;
  return r;
}

void org_member_cancelled(const SensingNode& n, const InterestId& id, std::optional<uint64_t> origin, uint64_t member,
                          Instant now, std::optional<uint64_t> scheduler_snapshot) {
  SensingState& st = *n.state;
  StreamChanges changes;
  {
    std::lock_guard lk(st.table_mu);
    std::vector<std::pair<SensingStreamKey, std::optional<OrgAudienceDelivery::LiveSpan>>> left;
    {
      std::lock_guard ok(st.org_delivery_mu);
      if (!st.org_delivery) return;
      for (auto& key : st.org_delivery->remove_everywhere(id, origin, member)) {
        auto span = st.org_delivery->live_span(key, now);
        left.emplace_back(std::move(key), span);
      }
    }
    for (const auto& [key, span] : left) {
      const SensingSubscription* sub = st.table.find_subscription(key, SensingSubscriber::audience());
      // The node's own fleet audience shares the subscriber; it is not the
      // members' to end.
      if (!sub || sub->audience == st.audience_id) continue;
      if (span) {
        const auto out = st.table.subscribe(key, SensingSubscriber::audience(), span->interval,
                                            age(span->expires_at, now), span->audience, now);
        if (out.accepted()) changes.emplace_back(key, out.change);
        continue;
      }
      for (auto& c : st.table.remove_subscriber_everywhere(key.interest_id, key.origin, SensingSubscriber::audience(),
                                                           now)) {
        changes.push_back(std::move(c));
      }
    }
  }
  for (const auto& [key, change] : changes) propagate_stream_change(n, key, change, scheduler_snapshot);
}

void apply_org_floor(const SensingNode& n, const SensingStreamKey& key, Duration floor, const Bytes& notice,
                     Instant now) {
  SensingState& st = *n.state;
  std::vector<uint64_t> below;
  {
    std::lock_guard lk(st.table_mu);
    std::optional<OrgAudienceDelivery::LiveSpan> span;
    {
      std::lock_guard ok(st.org_delivery_mu);
      if (!st.org_delivery) return;
      below = st.org_delivery->remove_below(key, floor);
      span = st.org_delivery->live_span(key, now);
    }
    const SensingSubscription* sub = st.table.find_subscription(key, SensingSubscriber::audience());
    // The members left take the stream's audience back at their interval,
    // unless the node's own fleet audience holds it.
    if (span && (!sub || sub->audience != st.audience_id)) {
      (void)st.table.subscribe(key, SensingSubscriber::audience(), span->interval, age(span->expires_at, now),
                               span->audience, now);
    }
  }
  if (!n.send) return;
  for (uint64_t to : below) {
    n.send(to, kSensingAttestationLiveStream, static_cast<uint16_t>(kSensingAttestationSubprotocol), notice);
  }
}

void send_org_deliveries(const SensingNode& n, const std::vector<OrgDelivery>& deliveries, Instant now) {
  SensingState& st = *n.state;
  bool changed = false;
  for (const OrgDelivery& d : deliveries) {
    std::optional<SignedSensingAttestation> copy;
    {
      std::lock_guard lk(st.cache_mu);
      const auto* held = st.cache.held_attestation(d.key);
      // A newer attestation replaced it meanwhile: that one goes out on its
      // own delivery.
      if (!held || sensing_attestation_digest(held->body) != d.digest) continue;
      copy = *held;
      if (st.cache.tracker().find(d.key)) {
        changed |= st.cache.tracker().touch(d.key, copy->body, d.live, copy->body.period, st.continuity_miss_count, now);
      }
    }
    auto bytes = encode_sensing_attestation(*copy);
    if (!bytes || !n.send) continue;
    Stats::bump(st.stats.org_deliveries_sent);
    n.send(d.node, d.live ? kSensingAttestationLiveStream : kSensingAttestationReplayStream,
           static_cast<uint16_t>(kSensingAttestationSubprotocol), Bytes::from_vector(std::move(*bytes)));
  }
  if (changed) st.bump_changed();
}

void deliver_to_org_audiences(const SensingNode& n, const SignedSensingAttestation& s, bool live, Instant now,
                              uint64_t sender) {
  SensingState& st = *n.state;
  const Id32 digest = sensing_attestation_digest(s.body);
  std::vector<OrgDelivery> out;
  {
    std::lock_guard lk(st.org_delivery_mu);
    if (!st.org_delivery) return;
    out = st.org_delivery->deliver(now, s.body, digest, live, sender);
  }
  if (!out.empty()) send_org_deliveries(n, out, now);
}

void org_audience_peer_lost(const SensingNode& n, uint64_t peer) {
  SensingState& st = *n.state;
  std::lock_guard lk(st.org_delivery_mu);
  if (st.org_delivery) (void)st.org_delivery->peer_lost(peer);
}

void org_audience_upkeep(const SensingNode& n, Instant now) {
  SensingState& st = *n.state;
  std::lock_guard lk(st.org_delivery_mu);
  if (st.org_delivery) (void)st.org_delivery->prune(now);
}

}  // namespace zor::mesh::sensing
