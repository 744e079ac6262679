#include "mesh/sensing/org_audience_tables.h"

#include <limits>

namespace zor::mesh::sensing {

void OrgAudienceTables::put_active(const OrgAudienceKey& key, ActiveAudience entry) {
  std::lock_guard lock(active_mu_);
  active_[key] = std::move(entry);
}

std::optional<ActiveAudience> OrgAudienceTables::active_entry(const OrgAudienceKey& key) const {
  std::lock_guard lock(active_mu_);
  auto it = active_.find(key);
  if (it == active_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::pair<std::shared_ptr<const void>, AudienceStamp>> OrgAudienceTables::active_record(
    const OrgAudienceKey& key) const {
  std::lock_guard lock(active_mu_);
  auto it = active_.find(key);
  if (it == active_.end()) return std::nullopt;
  return std::pair{it->second.record, it->second.expires};
}

std::optional<AudienceUpdateOutcome> OrgAudienceTables::apply_audience_update(const AudienceLeaseUpdate& update) {
  std::lock_guard lock(active_mu_);
  auto it = active_.find(update.key);
  if (it == active_.end()) return std::nullopt;
  ActiveAudience& e = it->second;
  if (e.owner != update.owner) return AudienceUpdateOutcome::OtherOwner;
  if (update.stamp <= e.expires) return AudienceUpdateOutcome::Stale;
  e.expires = update.stamp;
  return AudienceUpdateOutcome::Extended;
}

void OrgAudienceTables::unindex(const TimeIndex& when, const OrgAudienceKey& key) {
  auto [lo, hi] = pending_index_.equal_range(when);
  for (auto l = lo; l != hi; ++l) {
    if (l->second == key) {
      pending_index_.erase(l);
      return;
    }
  }
}

void OrgAudienceTables::put_pending(const OrgAudienceKey& key, PendingAudience entry) {
  std::lock_guard lock(pending_mu_);
  auto it = pending_.find(key);
  if (it != pending_.end()) {
    unindex(index_of(it->second), key);
    it->second = entry;
  } else {
    pending_.emplace(key, entry);
  }
  pending_index_.emplace(index_of(entry), key);
}

std::optional<PendingAudience> OrgAudienceTables::take_pending(const OrgAudienceKey& key) {
  std::lock_guard lock(pending_mu_);
  auto it = pending_.find(key);
  if (it == pending_.end()) return std::nullopt;
  const PendingAudience taken = it->second;
  pending_.erase(it);
  unindex(index_of(taken), key);
  return taken;
}

std::vector<OrgAudienceKey> OrgAudienceTables::pending_by_time() const {
  std::lock_guard lock(pending_mu_);
  std::vector<OrgAudienceKey> out;
  out.reserve(pending_index_.size());
  for (const auto& [when, key] : pending_index_) out.push_back(key);
  return out;
}

void OrgAudienceTables::cancel_if_owner(const OrgAudienceKey& key, std::uint64_t owner) {
  {
    std::lock_guard lock(active_mu_);
    auto it = active_.find(key);
    if (it != active_.end() && it->second.owner == owner) return;
  }
  std::lock_guard lock(pending_mu_);
  auto it = pending_.find(key);
  if (it == pending_.end() || it->second.owner != owner) return;
  const TimeIndex when = index_of(it->second);
  pending_.erase(it);
  unindex(when, key);
}

void OrgAudienceTables::put_members(const OrgAudienceKey& key, std::set<std::uint64_t> members,
                                    std::uint64_t revision) {
  std::lock_guard lock(members_mu_);
  members_[key] = {std::move(members), revision};
}

std::optional<std::uint64_t> OrgAudienceTables::is_member(const OrgAudienceKey& key, std::uint64_t member) const {
  std::lock_guard lock(members_mu_);
  auto it = members_.find(key);
  if (it == members_.end() || !it->second.first.contains(member)) return std::nullopt;
  return it->second.second;
}

void OrgAudienceTables::apply_lease_update(const AudienceLeaseUpdate& update) {
  const auto outcome = apply_audience_update(update);
  if (!outcome) {
    cancel_if_owner(update.key, update.owner);
    stats_.cancellations.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  stats_.outcomes[static_cast<std::size_t>(*outcome)].fetch_add(1, std::memory_order_relaxed);
}

bool OrgAudienceTables::end_if_owner(const OrgAudienceKey& key, std::uint64_t owner) {
  {
    std::lock_guard lock(active_mu_);
    auto it = active_.find(key);
    if (it != active_.end() && it->second.owner == owner) {
      active_.erase(it);
      return true;
    }
  }
  cancel_if_owner(key, owner);
  return false;
}

Result<OrgBinding, std::uint8_t> open_binding_slot(const std::shared_ptr<OrgBindingSlots>& slots,
                                                   std::shared_ptr<const void> node) {
  std::uint64_t id;
  {
    std::lock_guard lock(slots->mu_);
    if (slots->issued_ == std::numeric_limits<std::uint64_t>::max()) {
      slots->stats_->refused.fetch_add(1, std::memory_order_relaxed);
      return Err(kBindingSlotsExhausted);
    }
    id = ++slots->issued_;
  }
  return OrgBinding{slots, id, std::move(node)};
}

}  // namespace zor::mesh::sensing
