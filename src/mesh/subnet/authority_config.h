#pragma once
// The configured subnet authority lives with the subnet vocabulary in the
// identity layer.
#include "identity/subnet_authority.h"
namespace zor::mesh {
using identity::find_subnet_authority;
using identity::SubnetAuthorityConfig;
using identity::SubnetAuthorityId;
using identity::SubnetRootKey;
}  // namespace zor::mesh
