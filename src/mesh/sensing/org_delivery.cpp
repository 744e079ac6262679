#include "mesh/sensing/org_delivery.h"

#include <algorithm>

namespace zor::mesh::sensing {

OrgAudienceDelivery::AddOutcome OrgAudienceDelivery::add(const SensingStreamKey& key, uint64_t node,
                                                         const Id32& audience, Duration interval, Duration lease,
                                                         Instant now) {
  if (interval.is_zero() || lease.is_zero()) return AddOutcome::Refused;
  const Key k = key_of(key);
  auto stream = entries_.find(k);
  if (stream != entries_.end()) {
    if (auto m = stream->second.find(node); m != stream->second.end()) {
      m->second.audience = audience;
      m->second.interval = interval;
      m->second.expires_at = instant_add(now, lease);
      m->second.status = kOrgMemberLive;
      m->second.reason = 0;
      return AddOutcome::Refreshed;
    }
  }
  if (size_ >= kMaxMembers) return AddOutcome::Full;
  if (stream == entries_.end()) stream = entries_.emplace(k, std::map<uint64_t, OrgAudienceMember>{}).first;
  OrgAudienceMember m;
  m.audience = audience;
  m.interval = interval;
  m.expires_at = instant_add(now, lease);
  stream->second.emplace(node, m);
  by_node_[node].insert(k);
  ++size_;
  return AddOutcome::Added;
}

void OrgAudienceDelivery::erase_member(std::map<Key, std::map<uint64_t, OrgAudienceMember>>::iterator it,
                                       uint64_t node) {
  if (it->second.erase(node) == 0) return;
  --size_;
  if (auto n = by_node_.find(node); n != by_node_.end()) {
    n->second.erase(it->first);
    if (n->second.empty()) by_node_.erase(n);
  }
  if (it->second.empty()) entries_.erase(it);
}

bool OrgAudienceDelivery::remove(const SensingStreamKey& key, uint64_t node) {
  auto it = entries_.find(key_of(key));
  if (it == entries_.end() || !it->second.contains(node)) return false;
  erase_member(it, node);
  return true;
}

std::vector<OrgDelivery> OrgAudienceDelivery::deliver(Instant now, const SensingAttestation& a, const Id32& digest,
                                                      bool live, uint64_t sender) {
  std::vector<OrgDelivery> out;
  const SensingStreamKey key{a.name, a.interest_id, a.origin};
  auto it = entries_.find(key_of(key));
  if (it == entries_.end()) return out;
  for (auto& [node, m] : it->second) {
    if (m.status == kOrgMemberLost || m.expires_at <= now) continue;
    if (node == a.origin || (sender != 0 && node == sender)) continue;
    if (m.has_last && m.last_digest == digest) continue;
    // Paced by the member's interval; a change of status is not held back.
    if (now < m.next_allowed && m.delivered_status == a.status) continue;
    m.has_last = true;
    m.last_digest = digest;
    m.delivered_status = a.status;
    m.next_allowed = instant_add(now, m.interval);
    out.push_back(OrgDelivery{node, key, digest, live});
  }
  return out;
}

size_t OrgAudienceDelivery::peer_lost(uint64_t node) {
  auto n = by_node_.find(node);
  if (n == by_node_.end()) return 0;
  size_t marked = 0;
  for (const Key& k : n->second) {
    auto it = entries_.find(k);
    if (it == entries_.end()) continue;
    auto m = it->second.find(node);
    if (m == it->second.end() || m->second.status == kOrgMemberLost) continue;
    m->second.status = kOrgMemberLost;
    m->second.reason = 0;
    ++marked;
  }
  return marked;
}

size_t OrgAudienceDelivery::prune(Instant now) {
  std::vector<std::pair<Key, uint64_t>> gone;
  for (const auto& [k, members] : entries_) {
    for (const auto& [node, m] : members) {
      if (m.status == kOrgMemberLost || m.expires_at <= now) gone.emplace_back(k, node);
    }
  }
  for (const auto& [k, node] : gone) {
    if (auto it = entries_.find(k); it != entries_.end()) erase_member(it, node);
  }
  return gone.size();
}

bool OrgAudienceDelivery::has_live_members(const SensingStreamKey& key, Instant now) const {
  auto it = entries_.find(key_of(key));
  if (it == entries_.end()) return false;
  for (const auto& [node, m] : it->second) {
    if (m.status != kOrgMemberLost && m.expires_at > now) return true;
  }
  return false;
}

std::optional<OrgAudienceDelivery::LiveSpan> OrgAudienceDelivery::live_span(const SensingStreamKey& key,
                                                                          Instant now) const {
  auto it = entries_.find(key_of(key));
  if (it == entries_.end()) return std::nullopt;
  std::optional<LiveSpan> span;
  for (const auto& [node, m] : it->second) {
    if (m.status == kOrgMemberLost || m.expires_at <= now) continue;
    if (!span) {
      span = LiveSpan{m.interval, m.expires_at, m.audience};
      continue;
    }
    span->interval = std::min(span->interval, m.interval);
    if (m.expires_at > span->expires_at) {
      span->expires_at = m.expires_at;
      span->audience = m.audience;
    }
  }
  return span;
}

std::vector<uint64_t> OrgAudienceDelivery::remove_below(const SensingStreamKey& key, Duration floor) {
  std::vector<uint64_t> gone;
  auto it = entries_.find(key_of(key));
  if (it == entries_.end()) return gone;
  for (const auto& [node, m] : it->second) {
    if (m.interval < floor) gone.push_back(node);
  }
  for (uint64_t node : gone) {
    it = entries_.find(key_of(key));
    if (it == entries_.end()) break;
    erase_member(it, node);
  }
  return gone;
}

std::vector<SensingStreamKey> OrgAudienceDelivery::remove_everywhere(const InterestId& id,
                                                                     std::optional<uint64_t> origin, uint64_t node) {
  std::vector<SensingStreamKey> left;
  auto n = by_node_.find(node);
  if (n == by_node_.end()) return left;
  std::vector<Key> keys;
  for (const Key& k : n->second) {
    if (std::get<1>(k) == id && (!origin || std::get<2>(k) == *origin)) keys.push_back(k);
  }
  for (const Key& k : keys) {
    auto it = entries_.find(k);
    if (it == entries_.end()) continue;
    erase_member(it, node);
    left.push_back(SensingStreamKey{std::get<0>(k), std::get<1>(k), std::get<2>(k)});
  }
  return left;
}

const OrgAudienceMember* OrgAudienceDelivery::find(const SensingStreamKey& key, uint64_t node) const {
  auto it = entries_.find(key_of(key));
  if (it == entries_.end()) return nullptr;
  auto m = it->second.find(node);
  return m == it->second.end() ? nullptr : &m->second;
}

}  // namespace zor::mesh::sensing
