#include "capability/filter.h"

#include <algorithm>

#include "base/debug_text.h"
#include "base/json_read.h"
#include "capability/json_detail.h"

namespace zor::capability {

using detail::Json;

CapabilityIndexQuery CapabilityFilter::required_tags() const {
  CapabilityIndexQuery q;
  q.all_tags = require_tags;
  if (!require_models.empty()) {
    auto& g = q.tag_groups.emplace_back();
    for (const auto& m : require_models) g.push_back("model:" + m);
  }
  if (!require_tools.empty()) {
    auto& g = q.tag_groups.emplace_back();
    for (const auto& t : require_tools) g.push_back("tool:" + t);
  }
  if (require_gpu) q.tag_groups.push_back({"gpu:present"});
  if (gpu_vendor) q.tag_groups.push_back({"gpu:vendor:" + std::string(gpu_vendor_name(*gpu_vendor))});
  return q;
}

bool has_slot_field(const TagSet& tags, std::string_view prefix, std::string_view field, std::string_view wanted) {
  for (const Tag& t : tags) {
    if (t.kind() != Tag::Kind::AxisValue || t.axis() != TagAxis::Software || t.value() != wanted) continue;
    std::string_view key = t.key();
    if (!key.starts_with(prefix)) continue;
    std::string_view rest = key.substr(prefix.size());
    const size_t dot = rest.find('.');
    if (dot != std::string_view::npos && rest.substr(dot + 1) == field) return true;
  }
  return false;
}

namespace {

// Equality of the required-tags check: an AxisValue's separator is not compared.
bool holds_ignoring_separator(const TagSet& tags, const Tag& want) {
  if (tags.contains(want)) return true;
  if (want.kind() != Tag::Kind::AxisValue) return false;
  const TagSeparator other = want.separator() == TagSeparator::Equals ? TagSeparator::Colon : TagSeparator::Equals;
  return tags.contains(Tag::axis_value(want.axis(), want.key(), want.value(), other));
}

// The first hardware AxisValue with `key` in the set's iteration order, read
// as a u32; missing or unreadable counts as 0.
uint64_t first_hardware_number(const TagSet& tags, std::string_view key) {
  for (const Tag& t : tags) {
    if (t.kind() == Tag::Kind::AxisValue && t.axis() == TagAxis::Hardware && t.key() == key) {
      return decimal_or_zero(t.value(), 32);
    }
  }
  return 0;
}

}  // namespace

bool CapabilityFilter::matches(const CapabilitySet& set) const {
  for (const auto& text : require_tags) {
    auto t = Tag::parse(text);
    if (!t || !holds_ignoring_separator(set.tags, *t)) return false;
  }
  if (!require_models.empty() &&
      std::none_of(require_models.begin(), require_models.end(),
                   [&](const std::string& id) { return has_slot_field(set.tags, "model.", "id", id); })) {
    return false;
  }
  if (!require_tools.empty() &&
      std::none_of(require_tools.begin(), require_tools.end(),
                   [&](const std::string& id) { return has_slot_field(set.tags, "tool.", "tool_id", id); })) {
    return false;
  }
  if (min_memory_gb && first_hardware_number(set.tags, "memory_gb") < *min_memory_gb) return false;
  if (require_gpu && !set.tags.contains(Tag::axis_flag(TagAxis::Hardware, "gpu"))) return false;
  if (gpu_vendor && !set.tags.contains(hardware_tag("gpu.vendor", std::string(gpu_vendor_name(*gpu_vendor))))) {
    return false;
  }
  CapabilityView view(set);
  if (min_vram_gb && first_hardware_number(set.tags, "gpu.vram_gb") < *min_vram_gb) {
    const auto& hw = view.hardware();
    uint64_t total = hw.gpu ? hw.gpu->vram_gb : 0;
    for (const auto& g : hw.additional_gpus) total += g.vram_gb;
    if (total < *min_vram_gb) return false;
  }
  if (!min_context_length && require_modalities.empty()) return true;
  const auto& models = view.models();
  if (min_context_length && std::none_of(models.begin(), models.end(), [&](const ModelCapability& m) {
        return m.context_length >= *min_context_length;
      })) {
    return false;
  }
  for (Modality want : require_modalities) {
    const bool offered = std::any_of(models.begin(), models.end(), [&](const ModelCapability& m) {
      return std::find(m.modalities.begin(), m.modalities.end(), want) != m.modalities.end();
    });
    if (!offered) return false;
  }
  return true;
}

bool tags_offer(std::span<const std::string> tag_texts, std::string_view name) {
  for (const auto& text : tag_texts) {
    if (text == name) return true;
    auto t = Tag::parse(text);
    if (!t || t->kind() != Tag::Kind::AxisValue || t->axis() != TagAxis::Software || t->value() != name) continue;
    std::string_view key = t->key();
    if (!key.starts_with("tool.")) continue;
    std::string_view rest = key.substr(5);
    const size_t dot = rest.find('.');
    if (dot != std::string_view::npos && rest.substr(dot) == ".tool_id") return true;
  }
  return false;
}

const char* CapabilitySearchError::display() const {
  return kind == Kind::IndexUnavailable ? "capability index unavailable" : "no nodes match capability requirements";
}

// ---- JSON of the filter ----------------------------------------------------

namespace {

Result<std::vector<std::string>, std::string> string_list(const Json& v) {
  if (!v.is_array()) return Err(detail::invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  for (const Json& e : v) out.push_back(ZOR_TRY(detail::read_string(e)));
  return out;
}

Result<std::optional<uint32_t>, std::string> optional_u32(const Json& v) {
  if (v.is_null()) return std::optional<uint32_t>{};
  return std::optional<uint32_t>(static_cast<uint32_t>(ZOR_TRY(detail::read_uint(v, 32, "u32"))));
}

}  // namespace

Result<CapabilityFilter, std::string> CapabilityFilter::parse_json(std::string_view json) {
  auto doc = json_read(json);  // a repeated member is refused by the reader
  if (!doc) return Err(doc.error().display());
  const Json& v = *doc;
  if (!v.is_object()) return Err(detail::invalid_type(v, "struct CapabilityFilterJson"));
  CapabilityFilter f;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const Json& x = it.value();
    if (k == "require_tags") {
      f.require_tags = ZOR_TRY(string_list(x));
    } else if (k == "require_models") {
      f.require_models = ZOR_TRY(string_list(x));
    } else if (k == "require_tools") {
      f.require_tools = ZOR_TRY(string_list(x));
    } else if (k == "min_memory_gb") {
      f.min_memory_gb = ZOR_TRY(optional_u32(x));
    } else if (k == "require_gpu") {
      if (!x.is_boolean()) return Err(detail::invalid_type(x, "a boolean"));
      f.require_gpu = x.get<bool>();
    } else if (k == "gpu_vendor") {
      if (x.is_null()) continue;
      f.gpu_vendor = gpu_vendor_from_name_ci(ZOR_TRY(detail::read_string(x)));
    } else if (k == "min_vram_gb") {
      f.min_vram_gb = ZOR_TRY(optional_u32(x));
    } else if (k == "min_context_length") {
      f.min_context_length = ZOR_TRY(optional_u32(x));
    } else if (k == "require_modalities") {
      for (const std::string& name : ZOR_TRY(string_list(x))) {
        auto m = modality_from_name_ci(name);
        if (!m) {
          return Err("unknown variant `" + name +
                     "`, expected one of `text`, `image`, `audio`, `video`, `code`, `embedding`, `tool_use`");
        }
        f.require_modalities.push_back(*m);
      }
    }
  }
  return f;
}

// ---- scope -----------------------------------------------------------------

std::string_view scope_kind_name(ScopeFilter::Kind k) {
  switch (k) {
    case ScopeFilter::Kind::Any: return "any";
    case ScopeFilter::Kind::GlobalOnly: return "global_only";
    case ScopeFilter::Kind::SameSubnet: return "same_subnet";
    case ScopeFilter::Kind::Tenant: return "tenant";
    case ScopeFilter::Kind::Tenants: return "tenants";
    case ScopeFilter::Kind::Region: return "region";
    case ScopeFilter::Kind::Regions: return "regions";
  }
  return "any";
}

Result<ScopeFilter, std::string> ScopeFilter::parse_json(std::string_view json) {
  auto doc = json_read(json);
  if (!doc) return Err(doc.error().display());
  const Json& v = *doc;
  if (!v.is_object()) return Err(detail::invalid_type(v, "struct ScopeFilterJson"));
  auto kind_it = v.find("kind");
  if (kind_it == v.end()) return Err(detail::missing_field("kind"));
  const std::string kind = ZOR_TRY(detail::read_string(*kind_it));
  ScopeFilter f;
  if (kind == "any") {
    f.kind = Kind::Any;
  } else if (kind == "global_only" || kind == "globalOnly") {
    f.kind = Kind::GlobalOnly;
  } else if (kind == "same_subnet" || kind == "sameSubnet") {
    f.kind = Kind::SameSubnet;
  } else if (kind == "tenant" || kind == "region" || kind == "tenants" || kind == "regions") {
    const bool list = kind.back() == 's';
    f.kind = kind == "tenant" ? Kind::Tenant : kind == "region" ? Kind::Region : kind == "tenants" ? Kind::Tenants : Kind::Regions;
    const std::string member = kind;  // the member is named like its kind
    const std::string refusal = "scope filter {'kind': '" + kind + "'} requires a non-empty '" + member +
                                "'; refusing to widen the query to the whole mesh";
    auto it = v.find(member);
    if (it == v.end() || it->is_null()) return Err(refusal);
    if (list) {
      f.ids = ZOR_TRY(string_list(*it));
      if (f.ids.empty()) return Err(refusal);
    } else {
      std::string id = ZOR_TRY(detail::read_string(*it));
      if (id.empty()) return Err(refusal);
      f.ids.push_back(std::move(id));
    }
  } else {
    return Err("unknown scope filter kind " + debug_str(kind) +
               "; expected one of: any, global_only, same_subnet, tenant, tenants, region, regions");
  }
  return f;
}

PreparedScope::PreparedScope(const ScopeFilter& filter) : kind_(filter.kind) {
  for (const auto& id : filter.ids) ids_.insert(id);
}

bool PreparedScope::admits(std::span<const std::string> tag_texts) const {
  using K = ScopeFilter::Kind;
  if (kind_ == K::SameSubnet) return false;
  bool tenant_seen = false, tenant_matched = false, region_seen = false, region_matched = false;
  const bool by_tenant = kind_ == K::Tenant || kind_ == K::Tenants;
  const bool by_region = kind_ == K::Region || kind_ == K::Regions;
  for (const auto& text : tag_texts) {
    std::string_view t = text;
    if (!t.starts_with("scope:")) continue;
    std::string_view rest = t.substr(6);
    if (rest == "subnet-local") return false;
    if (rest.starts_with("tenant:") && rest.size() > 7) {
      tenant_seen = true;
      if (!tenant_matched && by_tenant && ids_.contains(rest.substr(7))) tenant_matched = true;
    } else if (rest.starts_with("region:") && rest.size() > 7) {
      region_seen = true;
      if (!region_matched && by_region && ids_.contains(rest.substr(7))) region_matched = true;
    }
  }
  switch (kind_) {
    case K::Any: return true;
    case K::GlobalOnly: return !tenant_seen && !region_seen;
    case K::Tenant:
    case K::Tenants: return tenant_seen ? tenant_matched : !region_seen;
    case K::Region:
    case K::Regions: return region_seen ? region_matched : !tenant_seen;
    case K::SameSubnet: return false;
  }
  return false;
}

}  // namespace zor::capability
