// Where accepted announcements, the node's own included, enter the node's
// capability index.
#pragma once

#include "capability/announcement.h"

namespace zor::mesh {

struct CapabilityState;

// Folds `announcement` into the node's capability index; `signature_verified`
// says whether its signature was checked (its owner binding counts only
// then). Stale and duplicate versions leave the index as it was.
void fold_announcement(const CapabilityState& caps, const capability::CapabilityAnnouncement& announcement,
                       bool signature_verified);

}  // namespace zor::mesh
