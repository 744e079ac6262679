#include "mesh/announce/fold_adapter.h"

#include "mesh/capability/capability_index.h"
#include "mesh/capability_state.h"
#include "mesh/org/scoped_records.h"
#include "mesh/org_state.h"

namespace zor::mesh {

OwnershipFloorSource installed_ownership_floors(const OrgState* org) {
    return [org]() -> std::shared_ptr<const FloorView> {
        if (!org) return nullptr;
        const auto store = org->revocation.load();
        return store ? store->view() : nullptr;
    };
}

std::optional<ApplyOutcome> fold_owned_announcement(CapabilityIndex& index,
                                                    const capability::CapabilityAnnouncement& announcement,
                                                    bool signature_verified, const OwnershipFloorSource& floors,
                                                    uint64_t now_secs) {
    std::optional<OwnerBinding> binding;
    if (signature_verified && announcement.owner_cert) {
        const auto before = floors();
        binding = owner_binding(announcement, true, before.get(), now_secs);
    }
    std::optional<capability::OwnerBinding> owner;
    if (binding) owner = capability::OwnerBinding{binding->organisation, binding->member, binding->generation};
    const auto outcome = apply_capability_announcement(index, announcement, owner);
    // A floor raised between the binding and the insert: its listener may
    // have run before the entry existed, so the entry is checked here.
    if (binding) {
        const auto after = floors();
        if (const auto floor = check_ownership_floor(after.get(), *binding))
            index.retract_ownership(binding->organisation, binding->member, *floor);
    }
    return outcome;
}

void fold_announcement(const CapabilityState& caps, const OrgState* org,
                       const capability::CapabilityAnnouncement& announcement, bool signature_verified) {
    if (!caps.index) return;
    (void)fold_owned_announcement(*caps.index, announcement, signature_verified, installed_ownership_floors(org),
                                  caps.index->clocks().wall_us() / 1'000'000);
}

}  // namespace zor::mesh
