#include "mesh/org/scoped_records.h"
#include "base/saturating.h"

#include <algorithm>

#include "capability/announcement.h"
#include "capability/capability_set.h"
#include "capability/tag.h"
#include "base/utf8.h"
#include "identity/entity.h"
#include "identity/org_scoped.h"
#include "mesh/authority/node_authority.h"
#include "mesh/authority/revocation_store.h"

namespace zor::mesh {

namespace {

std::array<std::uint8_t, 64> floor_key_of(const OrgId32& org, const OrgId32& member) {
    std::array<std::uint8_t, 64> k{};
    std::copy(org.begin(), org.end(), k.begin());
    std::copy(member.begin(), member.end(), k.begin() + 32);
    return k;
}

std::optional<std::vector<std::uint8_t>> seal(const ScopedRecordInputs& in, const OrgId32& binding_id,
                                              const OrgId32& grant_id, std::uint64_t expiry,
                                              std::span<const std::uint8_t, 32> secret,
                                              std::span<const std::uint8_t> payload) {
    if (in.keypair == nullptr) return std::nullopt;
    auto built = identity::OrgScopedAnnouncement::build(*in.keypair, in.owner_org, in.owner_cert, binding_id, grant_id,
                                                        in.version, expiry, secret, payload);
    if (!built) return std::nullopt;
    return built->to_bytes();
}

}  // namespace

OrgId32 owner_audience_binding(const NodeAuthority& authority) {
    OrgId32 out{};
    const auto r = authority.owner_audience.span();
    std::copy(r.begin() + 32, r.begin() + 64, out.begin());
    return out;
}

std::span<const std::uint8_t, 32> owner_audience_secret(const NodeAuthority& authority) {
    return authority.owner_audience.span().subspan<64, 32>();
}

std::optional<identity::OrgCertificate> current_owner_cert(const NodeAuthority* authority,
                                                           const RevocationStore* store, bool emit, std::uint64_t now) {
    if (authority == nullptr || !emit) return std::nullopt;
    const auto& cert = authority->owner_cert;
    // Skew cap, window shape and length, issuer key and signature, then the
    // window widened by the skew: the certificate's own check.
    if (!cert.check_at(now, authority->verification_skew_secs)) return std::nullopt;
    if (store) {
        if (store->publish_overflowed()) return std::nullopt;
        if (auto floor = store->floor(cert.org_id, cert.member); floor && cert.generation < *floor) return std::nullopt;
    }
    return cert;
}

std::optional<OwnerBinding> owner_binding(const capability::CapabilityAnnouncement& announcement,
                                          bool signature_verified, const OwnershipFloors* floors, std::uint64_t now) {
    if (!announcement.owner_cert || !signature_verified) return std::nullopt;
    const auto& oc = *announcement.owner_cert;
    if (oc.subject != announcement.entity_id.bytes) return std::nullopt;
    if (announcement.node_id != identity::derive_node_id(announcement.entity_id)) return std::nullopt;
    // No skew here: the window as issued.
    if (oc.not_before >= oc.not_after || oc.not_after - oc.not_before > identity::kMaxOrgCertTtlSecs) return std::nullopt;
    if (now < oc.not_before || now >= oc.not_after) return std::nullopt;
    const auto cert = identity::OrgCertificate::from_bytes(oc.to_bytes());
    if (!cert || !cert->verify_signature()) return std::nullopt;
    OwnerBinding b{oc.subject, oc.issuer, oc.generation};
    if (check_ownership_floor(floors, b)) return std::nullopt;
    return b;
}

std::optional<std::uint32_t> check_ownership_floor(const OwnershipFloors* floors, const OwnerBinding& binding) {
    if (floors == nullptr) return std::nullopt;
    const auto it = floors->find(floor_key_of(binding.organisation, binding.member));
    if (it == floors->end() || binding.generation >= it->second) return std::nullopt;
    return it->second;
}

namespace {

void put_leb(std::vector<std::uint8_t>& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_text(std::vector<std::uint8_t>& out, std::string_view t) {
    put_leb(out, t.size());
    out.insert(out.end(), t.begin(), t.end());
}

struct Reader {
    std::span<const std::uint8_t> in;
    std::size_t at = 0;

    std::optional<std::uint64_t> leb() {
        std::uint64_t v = 0;
        for (unsigned shift = 0; shift < 64; shift += 7) {
            if (at >= in.size()) return std::nullopt;
            const std::uint8_t b = in[at++];
            if (shift == 63 && b > 1) return std::nullopt;  // past 64 bits
            v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0) return v;
        }
        return std::nullopt;
    }
    std::optional<std::string_view> text() {
        const auto n = leb();
        if (!n || *n > in.size() - at) return std::nullopt;
        const std::string_view t(reinterpret_cast<const char*>(in.data() + at), static_cast<std::size_t>(*n));
        at += static_cast<std::size_t>(*n);
        if (!is_valid_utf8(t)) return std::nullopt;
        return t;
    }
};

}  // namespace

std::vector<std::uint8_t> encode_compact_capability_set(const capability::CapabilitySet& set) {
    std::vector<std::string> texts;
    texts.reserve(set.tags.size());
    for (const auto& t : set.tags) texts.push_back(t.to_text());
    std::sort(texts.begin(), texts.end());
    std::vector<std::uint8_t> out{1};
    put_leb(out, texts.size());
    for (const auto& t : texts) put_text(out, t);
    put_leb(out, set.metadata.size());
    for (const auto& [k, v] : set.metadata) {
        put_text(out, k);
        put_text(out, v);
    }
    return out;
}

std::optional<capability::CapabilitySet> decode_scoped_capability_set(std::span<const std::uint8_t> payload) {
    if (payload.empty()) return std::nullopt;
    if (payload[0] == '{') {
        // The object, then only whitespace: find its end by reading it whole.
        std::size_t end = payload.size();
        while (end > 0 && (payload[end - 1] == ' ' || payload[end - 1] == '\t' || payload[end - 1] == '\n' ||
                           payload[end - 1] == '\r')) {
            --end;
        }
        auto set = capability::read_capability_set(
            std::string_view(reinterpret_cast<const char*>(payload.data()), end));
        if (!set) return std::nullopt;
        return std::move(*set);
    }
    if (payload[0] != 1) return std::nullopt;
    Reader r{payload, 1};
    capability::CapabilitySet set;
    const auto tags = r.leb();
    if (!tags) return std::nullopt;
    // Each entry takes at least one byte: a count above what is left fails
    // before any work.
    if (*tags > payload.size()) return std::nullopt;
    for (std::uint64_t i = 0; i < *tags; ++i) {
        const auto t = r.text();
        if (!t) return std::nullopt;
        auto tag = capability::Tag::parse(*t);
        if (!tag) return std::nullopt;
        set.tags.insert(std::move(*tag));
    }
    const auto pairs = r.leb();
    if (!pairs || *pairs > payload.size()) return std::nullopt;
    for (std::uint64_t i = 0; i < *pairs; ++i) {
        const auto k = r.text();
        if (!k) return std::nullopt;
        const auto v = r.text();
        if (!v) return std::nullopt;
        set.metadata[std::string(*k)] = std::string(*v);
    }
    return set;
}

std::vector<std::uint8_t> encode_service_tags(std::span<const std::string> service_names) {
    capability::CapabilitySet set;
    for (const auto& name : service_names) capability::add_user_tag(set.tags, "zrpc:" + name);
    return encode_compact_capability_set(set);
}

std::vector<std::vector<std::uint8_t>> same_org_records(const ScopedRecordInputs& in, const OrgId32& binding_id,
                                                        std::span<const std::uint8_t, 32> secret,
                                                        std::span<const std::string> service_names) {
    std::vector<std::vector<std::uint8_t>> out;
    if (service_names.empty()) return out;
    const auto payload = encode_service_tags(service_names);
    const OrgId32 zero_grant{};
    if (auto r = seal(in, binding_id, zero_grant, saturating_add(in.now, in.ttl_secs), secret, payload)) {
        out.push_back(std::move(*r));
    }
    return out;
}

bool provider_grant_usable(const identity::OrgGrant& grant, const OrgId32& owner_org, const OrgId32& node_entity,
                           std::uint64_t skew_secs, std::uint64_t now) {
    // Skew cap, the grant's structure and signature, then the window widened
    // by the skew.
    if (!grant.check_at(now, skew_secs)) return false;
    if (grant.issuer_org_key != owner_org) return false;
    // Target kind as the grant's own encoding reads it: one node, or any node
    // owned by an organisation (which must then be the issuer, ours).
    if (grant.target_kind == identity::GrantTargetKind::AnyNodeOwnedBy) return grant.target_id == owner_org;
    return grant.target_id == node_entity;
}

std::vector<std::vector<std::uint8_t>> granted_records(const ScopedRecordInputs& in, const GrantAudienceMap& audiences,
                                                       std::span<const std::string> service_names) {
    std::vector<std::vector<std::uint8_t>> out;
    if (service_names.empty() || in.keypair == nullptr) return out;
    std::vector<std::pair<std::string, identity::Bytes32>> tags;
    tags.reserve(service_names.size());
    for (const auto& name : service_names) {
        std::string text = "zrpc:" + name;
        const auto digest = identity::org_capability_digest(text);
        tags.emplace_back(std::move(text), digest);
    }
    const OrgId32 node_entity = in.keypair->entity_id().bytes;
    for (const auto& [id, audience] : audiences) {
        if (!audience) continue;
        const auto& g = audience->grant;
        if (!provider_grant_usable(g, in.owner_org, node_entity, in.skew_secs, in.now)) continue;
        capability::CapabilitySet set;
        for (const auto& [text, digest] : tags) {
            if (digest == g.third_key) capability::add_user_tag(set.tags, text);
        }
        if (set.tags.empty()) continue;
        const std::uint64_t expiry = std::min({saturating_add(in.now, in.ttl_secs), g.not_after, in.owner_cert.not_after});
        if (in.now >= expiry) continue;
        const auto payload = encode_compact_capability_set(set);
        if (auto r = seal(in, audience->binding_id, g.grant_id, expiry, audience->secret.span(), payload)) {
            out.push_back(std::move(*r));
        }
    }
    return out;
}

}  // namespace zor::mesh
