#include "mesh/org/scoped_replay.h"
#include "base/saturating.h"

#include "identity/entity.h"

namespace zor::mesh {

ScopedReplayKey scoped_replay_key(const identity::OrgScopedAnnouncement& r) {
    return ScopedReplayKey{r.signer.bytes, r.grant_id, r.binding_id, r.value};
}

void ScopedReplayTable::erase_locked(std::map<ScopedReplayKey, Entry>::iterator it) {
    const auto s = per_sender_.find(it->second.sender);
    if (s != per_sender_.end() && --s->second == 0) per_sender_.erase(s);
    entries_.erase(it);
}

ScopedReplayTable::Verdict ScopedReplayTable::admit(const ScopedReplayKey& key, std::uint64_t sender, std::uint8_t hop,
                                                    std::uint64_t now) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.expiry <= now) {
            erase_locked(it++);
        } else {
            ++it;
        }
    }
    if (auto it = entries_.find(key); it != entries_.end()) {
        if (hop >= it->second.hop) return Verdict::Ignored;
        it->second.hop = hop;
        return Verdict::Known;
    }
    const auto s = per_sender_.find(sender);
    if ((s != per_sender_.end() && s->second >= kScopedReplayPerSender) || entries_.size() >= kScopedReplayTotal) {
        return Verdict::Ignored;
    }
    entries_.emplace(key, Entry{saturating_add(now, kScopedReplayRememberSecs), sender, hop});
    ++per_sender_[sender];
    return Verdict::New;
}

void ScopedReplayTable::remove(const ScopedReplayKey& key) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) erase_locked(it);
}

std::size_t ScopedReplayTable::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

std::size_t ScopedReplayTable::count_for(std::uint64_t sender) const {
    std::lock_guard lock(mu_);
    const auto it = per_sender_.find(sender);
    return it == per_sender_.end() ? 0 : it->second;
}

ScopedEventDrop check_scoped_event(std::span<const std::uint8_t> event, std::uint64_t sender, std::uint64_t now,
                                   ScopedReplayTable& replay, ScopedEventOutcome& out) {
    if (sender == 0) return ScopedEventDrop::NoSender;
    if (event.size() < kScopedEventMinLen || event.size() > kScopedEventMaxLen || event[0] != 1 || event[2] != 1) {
        return ScopedEventDrop::Shape;
    }
    // The record's own decoder checks L >= 16 and the exact length.
    auto record = identity::OrgScopedAnnouncement::decode(event.subspan(2));
    if (!record) return ScopedEventDrop::Shape;
    if (!record->verify_signature()) return ScopedEventDrop::Signature;
    const std::uint8_t hop = event[1];
    if (hop == 0 && identity::derive_node_id(record->signer) != sender) return ScopedEventDrop::DirectCopy;
    if (now >= saturating_add(record->expiry, kScopedExpiryToleranceSecs)) return ScopedEventDrop::Expired;

    out.key = scoped_replay_key(*record);
    const auto verdict = replay.admit(out.key, sender, hop, now);
    if (verdict == ScopedReplayTable::Verdict::Ignored) return ScopedEventDrop::Replay;
    if (hop < kScopedHopLimit) {
        std::vector<std::uint8_t> copy(event.begin(), event.end());
        copy[1] = static_cast<std::uint8_t>(hop + 1);
        out.forward = std::move(copy);
    }
    if (verdict == ScopedReplayTable::Verdict::New) out.open = std::move(*record);
    return ScopedEventDrop::None;
}

}  // namespace zor::mesh
