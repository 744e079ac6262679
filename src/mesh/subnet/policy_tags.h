#pragma once
// The subnet assignment policy over a capability tag set: every tag is
// rendered to its text form once, then the policy assigns from the texts.

#include "capability/tag.h"
#include "identity/subnet_policy.h"

namespace zor::mesh {

identity::SubnetId assign_tag_set(const identity::SubnetPolicy& policy, const capability::TagSet& tags);

}  // namespace zor::mesh
