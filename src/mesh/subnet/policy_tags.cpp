#include "mesh/subnet/policy_tags.h"

#include <algorithm>
#include <string>
#include <vector>

namespace zor::mesh {

identity::SubnetId assign_tag_set(const identity::SubnetPolicy& policy, const capability::TagSet& tags) {
    if (policy.empty() || tags.empty()) return identity::SubnetId{};
    std::vector<std::string> texts;
    texts.reserve(std::max<std::size_t>(4, tags.size()));
    for (const capability::Tag& t : tags) texts.push_back(t.to_text());
    return policy.assign(std::span<const std::string>(texts));
}

}  // namespace zor::mesh
