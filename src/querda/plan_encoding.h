// The canonical bytes of a plan, hashed into result-cache keys: equal plans
// give equal bytes, and any difference in an operator, a field, an input, a
// target node or a cost gives different bytes. Depth first, pre-order: a
// node writes its variant index and its operator's fields (inputs written in
// place, whole), then its target nodes and its cost. The bytes are never
// read back.
#pragma once

#include <cstdint>
#include <vector>

#include "querda/plan.h"

namespace zor::querda {

void encode_plan(const OperatorNode& node, std::vector<uint8_t>& out);

}  // namespace zor::querda
