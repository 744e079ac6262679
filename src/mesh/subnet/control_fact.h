#pragma once
// Signed subnet control facts live with the subnet vocabulary in the identity
// layer.
#include "identity/subnet_fact.h"
#include "mesh/subnet/authority_config.h"
#include "mesh/subnet/error.h"
#include "mesh/subnet/subnet_id.h"
namespace zor::mesh {
using identity::kSubnetDescriptorLen;
using identity::kSubnetExportPolicyBaseLen;
using identity::kSubnetExportPolicyMaxEntries;
using identity::kSubnetFactHeadLen;
using identity::kSubnetFactSignatureLen;
using identity::kSubnetFactVersion;
using identity::kSubnetGatewayAdLen;
using identity::kSubnetRevocationFloorLen;
using identity::kSubnetRightBits;
using identity::kSubnetSubjectFloorLen;
using identity::subnet_fact_domain_tag;
using identity::subnet_fact_kind_name;
using identity::SubnetControlFact;
using identity::SubnetDescriptorBody;
using identity::SubnetExportPolicyBody;
using identity::SubnetFactBody;
using identity::SubnetFactKind;
using identity::SubnetGatewayAdBody;
using identity::SubnetRevocationFloorBody;
using identity::SubnetSubjectFloorBody;
using identity::verify_subnet_fact;
}  // namespace zor::mesh
