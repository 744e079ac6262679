// Evaluation of a plan against one reader: a recursive descent in which a
// node evaluates its inputs completely, then applies its operator. The first
// error anywhere fails the whole query; rows already built are dropped.
// Synchronous; holds nothing between calls.
#pragma once

#include <vector>

#include "base/error.h"
#include "querda/chain_reader.h"
#include "querda/error.h"
#include "querda/plan.h"

namespace zor::querda {

Result<std::vector<ResultRow>, QuerdaQueryError> evaluate_node(const OperatorNode& node, const ChainReader& reader);

}  // namespace zor::querda
