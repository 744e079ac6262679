// Where accepted announcements, the node's own included, enter the node's
// capability index, with the owner binding their certificate earns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "capability/announcement.h"
#include "mesh/authority/revocation_store.h"

namespace zor::mesh {

struct CapabilityState;
struct OrgState;
class CapabilityIndex;
enum class ApplyOutcome : uint8_t;

// The ownership floors in force now: the installed revocation store's
// current view, or none without a store (no floors: nothing is below one).
using OwnershipFloorSource = std::function<std::shared_ptr<const FloorView>()>;
OwnershipFloorSource installed_ownership_floors(const OrgState* org);

// Folds `announcement` into the index. Its owner binding (only when
// `signature_verified`) is taken against the floors read first, outside
// every fold lock; after the insert the floors are read again and a binding
// that fell below a floor raised meanwhile has its ownership retracted at
// that floor. `now_secs` is wall-clock Unix seconds, the binding's window.
std::optional<ApplyOutcome> fold_owned_announcement(CapabilityIndex& index,
                                                    const capability::CapabilityAnnouncement& announcement,
                                                    bool signature_verified, const OwnershipFloorSource& floors,
                                                    uint64_t now_secs);

// fold_owned_announcement on the node's index, with the floors of `org`'s
// installed store (none when `org` is null) and the index's wall clock.
// Stale and duplicate versions leave the index as it was.
void fold_announcement(const CapabilityState& caps, const OrgState* org,
                       const capability::CapabilityAnnouncement& announcement, bool signature_verified);

}  // namespace zor::mesh
