#include "mesh/org/grant_audience.h"
#include "base/saturating.h"

#include "mesh/authority/authority_files.h"
#include "mesh/authority/node_authority.h"
#include "mesh/org/audiences.h"
#include "mesh/org_state.h"

namespace zor::mesh {

Result<CheckedGrantAudience, GrantAudienceRefusal> check_provider_grant_audience(const identity::OrgGrant& grant,
                                                                                 PresentedAudience presented,
                                                                                 std::uint64_t now,
                                                                                 std::uint64_t skew_secs) {
    using R = GrantAudienceRefusal;
    // The presented secret dies wiped on every return below; a success moves
    // it into the result first.
    auto refuse = [&](R r) -> Result<CheckedGrantAudience, R> {
        presented.secret.clear();
        return Err(r);
    };
    if (!identity::verify_grant(grant)) return refuse(R::GrantInvalid);
    if (skew_secs > identity::kMaxTokenClockSkewSecs) return refuse(R::OutsideWindow);
    const std::uint64_t earliest = grant.not_before > skew_secs ? grant.not_before - skew_secs : 0;
    if (now < earliest || now >= saturating_add(grant.not_after, skew_secs)) return refuse(R::OutsideWindow);
    if ((grant.rights & identity::kGrantRightDiscover) == 0) return refuse(R::NoAudience);
    if (!grant.discovery_binding) return refuse(R::NoCommitment);
    const auto& binding = *grant.discovery_binding;
    const auto commitment = audience_commitment(presented.secret.span());
    const bool ids_match = presented.org == grant.issuer_org_key &&
                           std::equal(presented.audience_id.begin(), presented.audience_id.end(), binding.begin());
    const bool secret_matches = crypto::constant_time_equal(std::span<const std::uint8_t>(commitment),
                                                            std::span<const std::uint8_t>(binding.data() + 32, 32));
    if (!ids_match || !secret_matches) return refuse(R::CredentialsMismatch);
    return CheckedGrantAudience{std::move(presented), grant};
}

std::string GrantAudienceInstallError::display() const {
    switch (kind) {
        case Kind::NoAuthority:
            return "provider grant audience: no node authority installed";
        case Kind::SecretFile:
            return "provider grant audience: " + detail;
        case Kind::Refused:
            return "provider grant audience refused: " + detail;
    }
    return "provider grant audience";
}

Result<std::shared_ptr<const GrantAudience>, GrantAudienceInstallError> install_provider_grant_audience(
    OrgState& org, const identity::OrgGrant& grant, const std::filesystem::path& secret_file, std::uint64_t now) {
    using E = GrantAudienceInstallError;
    const auto authority = org.authority.load();
    if (!authority) return Err(E{E::Kind::NoAuthority, {}});
    auto record = read_audience_secret(secret_file);
    if (!record) return Err(E{E::Kind::SecretFile, record.error().display()});
    // The file's grant id must be this grant's.
    const auto r = record->span();
    if (!std::equal(r.begin(), r.begin() + 32, grant.grant_id.begin())) {
        return Err(E{E::Kind::Refused, "secret file names another grant"});
    }
    PresentedAudience presented;
    presented.org = authority->owner_org;
    std::copy(r.begin() + 32, r.begin() + 64, presented.audience_id.begin());
    presented.secret.assign(r.subspan<64, 32>());
    auto checked = check_provider_grant_audience(grant, std::move(presented), now, authority->verification_skew_secs);
    if (!checked) return Err(E{E::Kind::Refused, "code " + std::to_string(static_cast<int>(checked.error()))});

    auto audience = std::make_shared<GrantAudience>();
    audience->grant_id = grant.grant_id;
    audience->binding_id = checked->presented.audience_id;
    audience->secret = std::move(checked->presented.secret);
    audience->install_id = org.audiences->allocate_install_id();
    audience->grant = grant;
    std::shared_ptr<const GrantAudience> installed = std::move(audience);
    // Replaced whole: readers holding the old map keep it.
    std::lock_guard lock(org.provider_grant_audiences_mu);
    const auto current = org.provider_grant_audiences.load();
    auto next = std::make_shared<GrantAudienceMap>(current ? *current : GrantAudienceMap{});
    (*next)[grant.grant_id] = installed;
    org.provider_grant_audiences.store(std::move(next));
    return installed;
}

}  // namespace zor::mesh
