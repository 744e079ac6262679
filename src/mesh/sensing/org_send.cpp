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
