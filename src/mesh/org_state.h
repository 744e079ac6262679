// OrgState: one component of a mesh node. Organisation admission and audience state.
// A node holds it by shared pointer; tasks that work on it hold their own.
#pragma once

#include <memory>

#include "mesh/org/admission_replay.h"
#include "mesh/org/routing_worker.h"

namespace zor::mesh {

struct OrgState {
    // Every admission proof this node accepted, until its expiry; built from
    // the node's validated AdmissionReplayConfig at construction and shared
    // with the services that admit organisation calls.
    std::shared_ptr<AdmissionReplayCache> replay;
    // The routing worker's shared state, and the router it drives: the
    // worker runs from the node's start when a router is installed by then.
    std::shared_ptr<OrgRoutingShared> routing = std::make_shared<OrgRoutingShared>();
    std::shared_ptr<OrgRouter> router;
};

}  // namespace zor::mesh
