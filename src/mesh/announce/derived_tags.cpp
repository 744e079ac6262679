#include "mesh/announce/derived_tags.h"

#include <limits>
#include <utility>

namespace zor::mesh {

using capability::CapabilitySet;
using capability::Tag;

void insert_tag(CapabilitySet& set, std::string_view text) { capability::add_user_tag(set.tags, text); }

void remove_tag(CapabilitySet& set, std::string_view text) {
    if (auto t = Tag::parse_user(text)) set.tags.erase(*t);
}

void add_service_tags(CapabilitySet& set, const std::vector<std::string>& public_services,
                      const std::vector<std::string>& protected_services) {
    for (const auto& name : public_services) insert_tag(set, "zrpc:" + name);
    for (const auto& name : protected_services) remove_tag(set, "zrpc:" + name);
}

CapabilitySet announce_with_tools(CapabilitySet set, std::vector<capability::ToolCapability> more) {
    std::vector<capability::ToolCapability> all;
    {
        capability::CapabilityView view(set);
        const auto& mine = view.tools();
        all.reserve(mine.size() + more.size());
        all = mine;
    }
    for (auto& t : more) all.push_back(std::move(t));
    set.set_tools(all);
    return set;
}

void add_own_tools(CapabilitySet& set, const std::vector<capability::ToolDescriptor>& tools) {
    if (tools.empty()) return;
    std::vector<capability::ToolCapability> caps;
    caps.reserve(tools.size());
    for (const auto& d : tools) {
        caps.push_back(capability::ToolCapability{.tool_id = d.tool_id,
                                                  .name = d.name,
                                                  .version = d.version,
                                                  .requires_ = d.requires_,
                                                  .input_schema = d.input_schema,
                                                  .output_schema = d.output_schema,
                                                  .estimated_time_ms = d.estimated_time_ms,
                                                  .stateless = d.stateless});
    }
    set = announce_with_tools(std::move(set), std::move(caps));
    for (const auto& d : tools) {
        insert_tag(set, "ai-tool:" + d.tool_id);
        const auto put = [&](std::string_view field, std::string value) {
            std::string key = "tool::";
            key.append(d.tool_id).append("::").append(field);
            set.metadata.insert_or_assign(std::move(key), std::move(value));
        };
        if (d.description) put("description", *d.description);
        if (d.streaming) put("streaming", std::string(1, '1'));
        if (!d.tags.empty()) {
            std::string joined;
            for (size_t i = 0; i < d.tags.size(); ++i) {
                if (i) joined += ',';
                joined += d.tags[i];
            }
            put("tags", std::move(joined));
        }
        if (d.pricing_terms) put("pricing_terms", *d.pricing_terms);
    }
}

std::string_view nat_tag_text(uint8_t nat_class) {
    switch (nat_class) {
        case 1: return "nat:open";
        case 2: return "nat:cone";
        case 3: return "nat:symmetric";
        default: return "nat:unknown";
    }
}

void set_nat_tag(CapabilitySet& set, uint8_t nat_class) {
    for (auto it = set.tags.begin(); it != set.tags.end();) {
        it = it->to_text().starts_with("nat:") ? set.tags.erase(it) : std::next(it);
    }
    insert_tag(set, nat_tag_text(nat_class));
}

uint32_t announcement_ttl_secs(Duration ttl) {
    constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(ttl.secs > kMax ? kMax : ttl.secs);
}

}  // namespace zor::mesh
