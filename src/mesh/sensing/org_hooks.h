// The organisation hooks of a node's sensing paths, over its OrgState.
//
// The node's organisation state as sensing sees it: the membership record
// is the installed node authority (its owner membership and certificate),
// the audience-key record is the installed revocation store, whose floors
// decide which members the organisation's audience still admits. The
// audience key epoch is the store's publication generation, the
// organisation epoch the authority install epoch (all ones once
// exhausted: unknown); the store is closed when poisoned, and flagged once
// its generation can no longer rise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "identity/entity.h"
#include "mesh/sensing/org_bound.h"

namespace zor::mesh {

struct OrgState;

sensing::SensingOrgHooks make_sensing_org_hooks(
    std::shared_ptr<OrgState> org, std::function<std::optional<identity::EntityId>(uint64_t node)> entity_of);

}  // namespace zor::mesh
