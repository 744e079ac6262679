#pragma once
// The subnet error kinds live with the subnet vocabulary in the identity layer.
#include "identity/subnet_error.h"
namespace zor::mesh {
using identity::kSubnetErrorKindCount;
using identity::kSubnetSuccessByte;
using identity::subnet_error_kind_from_byte;
using identity::subnet_error_kind_name;
using identity::SubnetErrorKind;
using identity::write_subnet_error_kind_name;
}  // namespace zor::mesh
