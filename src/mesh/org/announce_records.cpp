#include "mesh/org/announce_records.h"

#include "identity/entity.h"
#include "mesh/authority/node_authority.h"
#include "mesh/org/scoped_records.h"
#include "mesh/org_state.h"

namespace zor::mesh {

AnnouncementOrgPart announcement_org_part(const OrgState& org, const identity::EntityKeypair& keypair,
                                          std::span<const std::string> same_org_services,
                                          std::span<const std::string> granted_services, std::uint64_t version,
                                          std::uint64_t now, std::uint64_t ttl_secs) {
    AnnouncementOrgPart out;
    const auto authority = org.authority.load();
    const auto store = org.revocation.load();
    out.owner_cert = current_owner_cert(authority.get(), store.get(), org.emit_owner_cert.load(), now);
    if (!out.owner_cert) return out;
    ScopedRecordInputs in;
    in.keypair = &keypair;
    in.owner_org = authority->owner_org;
    in.owner_cert = *out.owner_cert;
    in.skew_secs = authority->verification_skew_secs;
    in.version = version;
    in.now = now;
    in.ttl_secs = ttl_secs;
    out.authority = authority;
    out.scoped_records = same_org_records(in, owner_audience_binding(*authority), owner_audience_secret(*authority),
                                          same_org_services);
    // One load: the walk uses this snapshot even if it is replaced meanwhile.
    if (const auto audiences = org.provider_grant_audiences.load()) {
        out.grant_audiences = audiences;
        for (auto& r : granted_records(in, *audiences, granted_services)) out.scoped_records.push_back(std::move(r));
    }
    return out;
}

bool org_part_is_current(const OrgState& org, const std::shared_ptr<const void>& authority,
                         const std::shared_ptr<const void>& grant_audiences) {
    return org.authority.load().get() == authority.get() &&
           org.provider_grant_audiences.load().get() == grant_audiences.get();
}

}  // namespace zor::mesh
