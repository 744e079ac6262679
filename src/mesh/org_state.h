// OrgState: one component of a mesh node. Organisation admission and audience state.
// A node holds it by shared pointer; tasks that work on it hold their own.
#pragma once

#include <memory>

#include "mesh/org/admission_replay.h"

namespace zor::mesh {

struct OrgState {
    // Every admission proof this node accepted, until its expiry; built from
    // the node's validated AdmissionReplayConfig at construction and shared
    // with the services that admit organisation calls.
    std::shared_ptr<AdmissionReplayCache> replay;
};

}  // namespace zor::mesh
