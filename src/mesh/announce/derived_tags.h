// The parts of the node's own announcement that only the node knows: its
// served zrpc services, the tools it publishes itself, whether its reliable
// streams acknowledge ranges, and its NAT class. Each step edits the working
// capability set of one build; none ever reaches the caller's stored set, so
// derived tags never accumulate across builds.
//
// Tag texts added here go through the user parser: a text with a reserved
// prefix ("causal:", "vaultmere:", "fork-of:", "heat:", "scope:") or an
// empty text is skipped without a report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "capability/capability_set.h"

namespace zor::mesh {

// Adds the parsed tag unless the text is empty or reserved; an equal tag
// already present leaves the set as it was.
void insert_tag(capability::CapabilitySet& set, std::string_view text);
// Removes the equal tag when present (reserved texts are never removed).
void remove_tag(capability::CapabilitySet& set, std::string_view text);

// "zrpc:{}" for every public service; the tag of every protected service
// (same-organisation or granted) is removed, even when the caller's set
// listed it.
void add_service_tags(capability::CapabilitySet& set, const std::vector<std::string>& public_services,
                      const std::vector<std::string>& protected_services);

// The set's own tools (with their schemas) followed by `more`, rendered back
// into the set.
capability::CapabilitySet announce_with_tools(capability::CapabilitySet set,
                                              std::vector<capability::ToolCapability> more);

// The tools this node publishes: their tool entries after the set's own,
// then per tool "ai-tool:{id}" and the metadata "tool::{id}::description",
// "::streaming" ("1", only when streaming), "::tags" (joined with ','),
// "::pricing_terms", each only when present.
void add_own_tools(capability::CapabilitySet& set, const std::vector<capability::ToolDescriptor>& tools);

// "nat:unknown" (0 and 4..255), "nat:open" (1), "nat:cone" (2), "nat:symmetric" (3).
std::string_view nat_tag_text(uint8_t nat_class);
// Removes every tag whose text starts with "nat:" and adds the class's tag.
void set_nat_tag(capability::CapabilitySet& set, uint8_t nat_class);

// The whole seconds of a lifetime, held at 2^32 - 1.
uint32_t announcement_ttl_secs(Duration ttl);

}  // namespace zor::mesh
