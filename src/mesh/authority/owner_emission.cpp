// Owner-certificate emission and the admission snapshot's freshness, on the
// node's organisation state.
#include "mesh/org_state.h"

namespace zor::mesh {

Result<void, NodeAuthorityError> enable_owner_cert_emission(OrgState& org) {
    if (!org.authority.load()) return Err(NodeAuthorityError::of(NodeAuthorityError::Kind::NotInstalled));
    org.emit_owner_cert.store(true);
    std::uint64_t cur = org.ownership_counter.load();
    for (;;) {
        // All ones means exhausted: one below it also ends there.
        const std::uint64_t next = cur >= UINT64_MAX - 1 ? UINT64_MAX : cur + 1;
        if (org.ownership_counter.compare_exchange_weak(cur, next)) break;
    }
    return {};
}

bool admission_snapshot_is_current(const OrgAdmissionSnapshot& snapshot, const OrgState& org) {
    if (org.org_admission_slot.load() != snapshot.install) return false;
    if (org.org_admission_epoch.load() != snapshot.epoch) return false;
    const auto now = org.org_admission_members.get(snapshot.key);
    if (!now) return snapshot.member == nullptr;
    return *now == snapshot.member && snapshot.member != nullptr;
}

}  // namespace zor::mesh
