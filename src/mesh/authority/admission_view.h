#pragma once
// The organisation admission view a node's zrpc server reserves and
// activates organisation-admitted calls under, made from the installed node
// authority. Without one every such call is refused (code 28), so a node
// holding an authority must always carry the view built from it.
//
// Words: credential present (1); version = the admission floor table's
// version (it moves whenever a floor rises); the two identity words are
// taken from the BLAKE3 digest of the owner certificate's encoding and of
// the owner organisation, so they change exactly when the node's own
// credential is replaced; flags 0 (an authority whose owner certificate
// fails is never installed). The member floor is read live from the floor
// table.

#include <memory>

namespace zor::mesh {

struct NodeAuthority;
struct OrgAdmissionView;
class AdmissionFloorTable;

std::shared_ptr<const OrgAdmissionView> admission_view_of(const NodeAuthority& authority,
                                                          std::shared_ptr<const AdmissionFloorTable> floors);

}  // namespace zor::mesh
