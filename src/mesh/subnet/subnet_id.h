#pragma once
// SubnetId lives with the subnet vocabulary in the identity layer.
#include "identity/subnet_id.h"
namespace zor::mesh { using identity::SubnetId; }
