// What a node search asks of a node, and which nodes it may see at all.
//
// A CapabilityFilter is used twice: as a prefilter over the capability
// index (required_tags: plain tag texts that must all be present, plus
// groups of derived index keys of which one per group must be present), and
// as the exact test of one capability set (matches). A ScopeFilter narrows
// the candidates first, by the "scope:" tags nodes carry, so that a node
// outside the scope can never be chosen.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/error.h"
#include "capability/capability_set.h"

namespace zor::capability {

struct CapabilityIndexQuery {
  std::vector<std::string> all_tags;                 // every one must be carried
  std::vector<std::vector<std::string>> tag_groups;  // one key of each group must be filed
  friend bool operator==(const CapabilityIndexQuery&, const CapabilityIndexQuery&) = default;
};

struct CapabilityFilter {
  std::vector<std::string> require_tags;    // all present (separator not compared)
  std::vector<std::string> require_models;  // at least one offered
  std::vector<std::string> require_tools;   // at least one offered
  std::optional<uint32_t> min_memory_gb;
  bool require_gpu = false;
  std::optional<GpuVendor> gpu_vendor;
  std::optional<uint32_t> min_vram_gb;
  std::optional<uint32_t> min_context_length;  // some model at least this long
  std::vector<Modality> require_modalities;    // each offered by some model

  CapabilityIndexQuery required_tags() const;
  bool matches(const CapabilitySet& set) const;

  // The JSON form of the entry layers: every member optional; vendor and
  // modality names read without regard to ASCII case (an unknown vendor is
  // "unknown", an unknown modality is refused).
  static Result<CapabilityFilter, std::string> parse_json(std::string_view json);
};

// Whether `tags` holds a software AxisValue equal to `wanted` whose key is
// `prefix`, a segment without '.', '.', then exactly `field`.
bool has_slot_field(const TagSet& tags, std::string_view prefix, std::string_view field, std::string_view wanted);

// Whether a node with these tag texts offers `name`: it carries the exact
// text, or publishes a tool with that id.
bool tags_offer(std::span<const std::string> tag_texts, std::string_view name);

struct CapabilitySearchError {
  enum class Kind : uint8_t { IndexUnavailable, NoMatchingNode };
  Kind kind = Kind::NoMatchingNode;
  // "capability index unavailable", "no nodes match capability requirements".
  const char* display() const;
  friend bool operator==(const CapabilitySearchError&, const CapabilitySearchError&) = default;
};

// The scope of a scoped node search. SameSubnet is decided by the searching
// code from subnet membership, never by admits().
struct ScopeFilter {
  enum class Kind : uint8_t { Any = 0, GlobalOnly = 1, SameSubnet = 2, Tenant = 3, Tenants = 4, Region = 5, Regions = 6 };
  Kind kind = Kind::Any;
  std::vector<std::string> ids;  // Tenant/Region: one id; Tenants/Regions: the list

  static ScopeFilter any() { return {}; }
  static ScopeFilter tenant(std::string id) { return {Kind::Tenant, {std::move(id)}}; }
  static ScopeFilter region(std::string id) { return {Kind::Region, {std::move(id)}}; }

  // Reads {"kind": ..., "tenant"/"region": text, "tenants"/"regions": [text]}.
  // Kind names: any, global_only | globalOnly, same_subnet | sameSubnet,
  // tenant, tenants, region, regions. A tenant or region kind without a
  // non-empty value is refused rather than widened to the whole mesh.
  static Result<ScopeFilter, std::string> parse_json(std::string_view json);

  friend bool operator==(const ScopeFilter&, const ScopeFilter&) = default;
};

// "any", "global_only", "same_subnet", "tenant", "tenants", "region", "regions".
std::string_view scope_kind_name(ScopeFilter::Kind k);

// A ScopeFilter prepared for one search: the id list as a hash set of views
// into the filter, so each tag costs one lookup. Must not outlive the filter.
class PreparedScope {
 public:
  explicit PreparedScope(const ScopeFilter& filter);
  // Whether a node with these tag texts is inside the scope.
  bool admits(std::span<const std::string> tag_texts) const;

 private:
  ScopeFilter::Kind kind_;
  std::unordered_set<std::string_view> ids_;
};

inline bool scope_admits(const ScopeFilter& filter, std::span<const std::string> tag_texts) {
  return PreparedScope(filter).admits(tag_texts);
}

}  // namespace zor::capability
