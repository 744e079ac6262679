#include "mesh/org/accept.h"
#include "base/saturating.h"

#include <algorithm>

#include "capability/capability_set.h"
#include "mesh/authority/authority_files.h"
#include "mesh/authority/node_authority.h"
#include "mesh/org/audiences.h"
#include "mesh/org/discovery_table.h"
#include "mesh/org/scoped_records.h"
#include "mesh/org_state.h"

namespace zor::mesh {

namespace {

bool below_floor(const FloorView& floors, const OrgId32& org, const OrgId32& member, std::uint32_t generation) {
    const auto it = floors.find(floor_key(org, member));
    return it != floors.end() && generation < it->second;
}

}  // namespace

ProviderCertCheck verify_provider_cert(const identity::OrgScopedAnnouncement& record,
                                       const identity::Bytes32& expected_issuer, std::uint64_t skew,
                                       std::uint64_t now, const FloorView& floors) {
    const auto& c = record.owner_cert;
    if (c.member != record.signer.bytes || c.org_id != expected_issuer) return ProviderCertCheck::WrongSubjectOrIssuer;
    // Skew cap, window shape and length, key and signature, the widened
    // window: the certificate's own check.
    if (!c.check_at(now, skew)) return ProviderCertCheck::Invalid;
    if (below_floor(floors, expected_issuer, record.signer.bytes, c.generation)) return ProviderCertCheck::BelowFloor;
    return ProviderCertCheck::Ok;
}

GrantedCapabilityCheck check_granted_capability(std::span<const std::uint8_t> payload,
                                                const identity::Bytes32& digest) {
    const auto set = decode_scoped_capability_set(payload);
    if (!set || set->tags.size() != 1 || !set->metadata.empty()) return GrantedCapabilityCheck::NotOneCanonical;
    const auto canonical = encode_compact_capability_set(*set);
    if (!std::equal(canonical.begin(), canonical.end(), payload.begin(), payload.end())) {
        return GrantedCapabilityCheck::NotOneCanonical;
    }
    if (identity::org_capability_digest(set->tags.begin()->to_text()) != digest) {
        return GrantedCapabilityCheck::WrongCapability;
    }
    return GrantedCapabilityCheck::Ok;
}

std::vector<identity::Bytes32> scoped_payload_digests(std::span<const std::uint8_t> payload) {
    std::vector<identity::Bytes32> out;
    const auto set = decode_scoped_capability_set(payload);
    if (!set) return out;
    out.reserve(set->tags.size());
    for (const auto& t : set->tags) out.push_back(identity::org_capability_digest(t.to_text()));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool accept_org_scoped_announcement(OrgState& org, const identity::OrgScopedAnnouncement& record,
                                    std::uint64_t now) {
    // Preconditions: nothing is counted.
    const auto authority = org.authority.load();
    if (!authority) return false;
    // The installed revocation store (the authority's once installed).
    const std::shared_ptr<const RevocationStore> store = org.revocation.load();
    std::shared_ptr<const FloorView> floors;
    std::uint64_t store_revision = 0;
    if (store) {
        if (revocation_poisoned(store->path(), store->sidecar())) return true;
        if (store->publish_overflowed()) return false;
        floors = store->view();
        store_revision = store->publish_generation();
    }
    static const FloorView kNoFloors;
    const FloorView& fl = floors ? *floors : kNoFloors;
    const std::uint64_t skew = authority->verification_skew_secs;
    auto& stats = *org.scoped_stats;
    auto reject = [&] {
        stats.rejected.fetch_add(1);
        return false;
    };

    // Audience selection.
    const identity::Bytes32 zero{};
    const bool grant_audience = record.grant_id != zero;
    std::shared_ptr<const BoundGrantAudiences> bound;
    std::shared_ptr<const GrantAudience> audience;
    if (grant_audience) {
        bound = org.audiences->bound();
        const auto it = bound->audiences.find(record.grant_id);
        if (it == bound->audiences.end() || !it->second) return false;  // not in this audience
        if (it->second->binding_id != record.binding_id) return false;
        audience = it->second;
    }

    // The node's own standing.
    if (below_floor(fl, authority->owner_org, authority->owner_cert.member, authority->owner_cert.generation)) {
        return reject();
    }

    std::uint64_t expiry = std::min(record.owner_cert.not_after, record.expiry);
    std::span<const std::uint8_t, 32> secret = owner_audience_secret(*authority);
    AudienceKey akey;
    if (grant_audience) {
        const auto& g = audience->grant;
        if (audience->grant_id != g.grant_id) return reject();
        if (!g.discovery_binding) return reject();
        const auto& gb = *g.discovery_binding;
        if (!std::equal(audience->binding_id.begin(), audience->binding_id.end(), gb.begin())) return reject();
        const auto commitment = audience_commitment(audience->secret.span());
        if (!std::equal(commitment.begin(), commitment.end(), gb.begin() + 32)) return reject();
        if (record.binding_id != audience->binding_id || record.grant_id != g.grant_id) return reject();
        if (!g.check_at(now, skew)) return reject();
        if (g.grantee != authority->owner_org) return reject();
        if ((g.rights & identity::kGrantRightDiscover) == 0) return reject();
        if (record.owner_org != g.issuer_org_key) return reject();
        // Target kind as the grant's encoding defines it: an organisation
        // target must be the issuer; a node target must be the provider.
        if (g.target_kind == identity::GrantTargetKind::AnyNodeOwnedBy) {
            if (g.target_id != g.issuer_org_key) return reject();
        } else if (g.target_id != record.signer.bytes) {
            return reject();
        }
        if (verify_provider_cert(record, g.issuer_org_key, skew, now, fl) != ProviderCertCheck::Ok) return reject();
        expiry = std::min(expiry, g.not_after);
        secret = audience->secret.span();
        akey = AudienceKey{AudienceKind::Grant, g.grant_id, record.binding_id};
    } else {
        if (record.owner_org != authority->owner_org) return reject();
        if (record.binding_id != owner_audience_binding(*authority)) return reject();
        if (verify_provider_cert(record, authority->owner_org, skew, now, fl) != ProviderCertCheck::Ok) return reject();
        akey = AudienceKey{AudienceKind::Owner, authority->owner_org, record.binding_id};
    }
    if (now >= saturating_add(expiry, skew)) return reject();

    auto payload = record.open(secret);
    if (!payload) return reject();
    if (grant_audience &&
        check_granted_capability(*payload, audience->grant.third_key) != GrantedCapabilityCheck::Ok) {
        return reject();
    }
    auto digests = scoped_payload_digests(*payload);

    OrgDiscoveryEntry entry;
    entry.provider = record.signer.bytes;
    entry.provider_org = record.owner_org;
    entry.announce_version = record.value;
    entry.expires_at = expiry;
    entry.cert_generation = record.owner_cert.generation;
    if (grant_audience) entry.grant_signature = audience->grant.signature;
    entry.audience = akey;
    entry.payload = std::move(*payload);

    auto& notifier = *org.discovery_notifier;
    std::lock_guard commit(notifier.commit_lock);
    // Revalidate what the checks relied on.
    const auto authority_now = org.authority.load();
    const std::shared_ptr<const RevocationStore> store_now = org.revocation.load();
    bool unchanged = authority_now.get() == authority.get() && store_now.get() == store.get();
    bool store_exhausted_now = false;
    if (unchanged && store_now) {
        store_exhausted_now = store_now->publish_overflowed();
        unchanged = !revocation_poisoned(store_now->path(), store_now->sidecar()) && !store_exhausted_now &&
                    store_now->publish_generation() == store_revision;
    }
    if (unchanged && grant_audience) unchanged = org.audiences->bound().get() == bound.get();
    if (!unchanged) {
        stats.stale.fetch_add(1);
        const bool quietly = (store && store_now.get() == store.get() && store_exhausted_now) || (!store && !store_now);
        return !quietly;
    }

    auto& table = *org.discovery;
    const auto before = table.generation();
    const auto audiences = org.audiences;
    const OrgEntryKey key{akey, record.signer.bytes};
    const auto outcome = table.commit(key, std::move(entry), std::move(digests), now, [&](const Digest32& grant_id) {
        return audiences->bound()->audiences.contains(grant_id);
    });
    notifier.publish(before, table.generation());
    switch (outcome) {
        case CommitOutcome::Inserted: stats.inserted.fetch_add(1); break;
        case CommitOutcome::Replaced: stats.replaced.fetch_add(1); break;
        case CommitOutcome::NotNewer: stats.not_newer.fetch_add(1); break;
        case CommitOutcome::Full: stats.full.fetch_add(1); break;
        case CommitOutcome::TooManyCapabilities: stats.too_many_capabilities.fetch_add(1); break;
    }
    return outcome == CommitOutcome::Full;
}

}  // namespace zor::mesh
