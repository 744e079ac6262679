#include "mesh/sensing/ops.h"

namespace zor::mesh::sensing {

std::optional<Instant> earliest_next_allowed(const SensingDeliveryEngine& engine, const SensingStreamKey& key,
                                             Instant threshold, bool local_only) {
  const auto* entry = engine.table().find(key);
  if (!entry) return std::nullopt;
  std::optional<Instant> m;
  for (const auto& [sub, s] : entry->subscriptions) {
    if (s.expires_at <= threshold || (local_only && !sub.is_local())) continue;
    const auto* d = engine.delivery(key, sub);
    if (!d) continue;
    if (!m || d->next_allowed < *m) m = d->next_allowed;
  }
  return m;
}

DueChange next_due_change(const SensingDeliveryEngine& engine, const SensingStreamKey& key, Instant now) {
  const auto* st = engine.stream(key);
  if (!st) return {};
  const auto m = earliest_next_allowed(engine, key, now);
  const auto& r = st->scheduled_due;
  if (!r) return m ? DueChange{DueChange::Kind::Set, *m} : DueChange{};
  if (!m) return {DueChange::Kind::Cleared, 0};
  if (*m == *r) return {};
  return {DueChange::Kind::Set, *m};
}

Result<SensingInterest, uint8_t> accept_attested_interest(const SensingControl& m, SensingStats& stats) {
  if (m.index() != 3 && m.index() != 4) return Err(kRefuseNotAttested);
  auto rec = build_interest_record(m, stats);
  if (!rec) return Err(static_cast<uint8_t>(rec.error()));
  if (const auto* fwd = std::get_if<OrgOriginInterestMsg>(&m)) {
    SensingScope single;
    single.kind = SensingScope::Kind::Node;
    single.node = fwd->base.origin;
    if (!sensing_scope_eq(rec->scope, single)) {
      SensingStats::bump(stats.messages_rejected);
      return Err(kRefuseScopeMismatch);
    }
  }
  return std::move(*rec);
}

Result<AttestedDeliveryView, uint8_t> attested_delivery_view(const SensingStreamKey& key,
                                                             const SignedSensingAttestation& a) {
  if (a.body.name != key.name) return Err(uint8_t{0});
  if (a.body.interest_id != key.interest_id) return Err(uint8_t{1});
  return AttestedDeliveryView{a.body.name,     a.body.interest_id, a.body.origin,
                              a.body.epoch,    a.body.revision,    a.body.sequence,
                              sensing_attestation_digest(a.body)};
}

bool sensing_entry_live(const SensingTable& table, const SensingStreamKey& key, Instant now) {
  return !table.live_subscribers(key, now).empty();
}

bool expire_sensing_stream(const SensingTable& table, SensingDeliveryEngine& engine, SensingReplayCache& cache,
                           const SensingStreamKey& key, Instant now) {
  if (sensing_entry_live(table, key, now)) return false;
  engine.forget_stream(key);
  cache.forget_stream(key);
  return true;
}

}  // namespace zor::mesh::sensing
