#include "capability/capability_set.h"

#include <algorithm>

#include "base/json_read.h"
#include "base/json_write.h"
#include "capability/json_detail.h"

namespace zor::capability {

using detail::Json;

namespace {

constexpr std::array<std::string_view, 6> kVendorNames = {"unknown", "nvidia", "amd", "intel", "apple", "qualcomm"};
constexpr std::array<std::string_view, 7> kModalityNames = {"text", "image", "audio", "video",
                                                            "code", "embedding", "tool_use"};

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string join(const std::vector<std::string>& items, char sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Splits at every `sep`, keeping empty pieces.
std::vector<std::string> split_all(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

template <class Pred>
void erase_tags_if(TagSet& tags, Pred pred) {
  for (auto it = tags.begin(); it != tags.end();) {
    if (pred(*it)) {
      it = tags.erase(it);
    } else {
      ++it;
    }
  }
}

bool on_axis(const Tag& t, TagAxis axis) { return t.is_axis() && t.axis() == axis; }

// A slot-family key "{family}{slot}.{field}": the slot as a decimal u32 and
// the field after the first '.' that follows it.
std::optional<std::pair<uint32_t, std::string_view>> slot_field(std::string_view key, std::string_view family) {
  if (!key.starts_with(family)) return std::nullopt;
  std::string_view rest = key.substr(family.size());
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto slot = parse_decimal(rest.substr(0, dot), 32);
  if (!slot) return std::nullopt;
  return std::pair{static_cast<uint32_t>(*slot), rest.substr(dot + 1)};
}

}  // namespace

std::string_view gpu_vendor_name(GpuVendor v) {
  const size_t i = static_cast<size_t>(v);
  return i < kVendorNames.size() ? kVendorNames[i] : kVendorNames[0];
}

GpuVendor gpu_vendor_from_tag(std::string_view name) {
  for (size_t i = 1; i < kVendorNames.size(); ++i) {
    if (kVendorNames[i] == name) return static_cast<GpuVendor>(i);
  }
  return GpuVendor::Unknown;
}

GpuVendor gpu_vendor_from_name_ci(std::string_view name) {
  for (size_t i = 1; i < kVendorNames.size(); ++i) {
    if (iequals_ascii(kVendorNames[i], name)) return static_cast<GpuVendor>(i);
  }
  return GpuVendor::Unknown;
}

std::string_view modality_name(Modality m) {
  const size_t i = static_cast<size_t>(m);
  return i < kModalityNames.size() ? kModalityNames[i] : kModalityNames[0];
}

std::optional<Modality> modality_from_tag(std::string_view name) {
  for (size_t i = 0; i < kModalityNames.size(); ++i) {
    if (kModalityNames[i] == name) return static_cast<Modality>(i);
  }
  return std::nullopt;
}

std::optional<Modality> modality_from_name_ci(std::string_view name) {
  if (iequals_ascii(name, "tooluse") || iequals_ascii(name, "tool-use")) return Modality::ToolUse;
  for (size_t i = 0; i < kModalityNames.size(); ++i) {
    if (iequals_ascii(kModalityNames[i], name)) return static_cast<Modality>(i);
  }
  return std::nullopt;
}

Tag hardware_tag(std::string key, std::string value) {
  return Tag::axis_value(TagAxis::Hardware, std::move(key), std::move(value));
}
Tag software_tag(std::string key, std::string value) {
  return Tag::axis_value(TagAxis::Software, std::move(key), std::move(value));
}

// ---- setters ---------------------------------------------------------------

void CapabilitySet::extend_tags(std::vector<Tag> more) {
  for (auto& t : more) tags.insert(std::move(t));
}

void CapabilitySet::set_hardware(const HardwareCapabilities& hw) {
  erase_tags_if(tags, [](const Tag& t) { return on_axis(t, TagAxis::Hardware) && !t.key().starts_with("limits."); });
  std::vector<Tag> out;
  auto num = [&](const char* key, uint64_t v) {
    if (v != 0) out.push_back(hardware_tag(key, std::to_string(v)));
  };
  num("cpu_cores", hw.cpu_cores);
  num("cpu_threads", hw.cpu_threads);
  num("memory_gb", hw.memory_gb);
  if (hw.gpu) {
    const GpuInfo& g = *hw.gpu;
    out.push_back(Tag::axis_flag(TagAxis::Hardware, "gpu"));
    if (g.vendor != GpuVendor::Unknown) out.push_back(hardware_tag("gpu.vendor", std::string(gpu_vendor_name(g.vendor))));
    if (!g.model.empty()) out.push_back(hardware_tag("gpu.model", g.model));
    num("gpu.vram_gb", g.vram_gb);
    num("gpu.compute_units", g.compute_units);
    num("gpu.tensor_cores", g.tensor_cores);
    num("gpu.fp16_tflops_x10", g.fp16_tflops_x10);
  }
  num("storage_gb", hw.storage_gb);
  num("network_gbps", hw.network_gbps);
  extend_tags(std::move(out));
}

void CapabilitySet::set_limits(const CapabilityLimits& l) {
  erase_tags_if(tags, [](const Tag& t) { return on_axis(t, TagAxis::Hardware) && t.key().starts_with("limits."); });
  std::vector<Tag> out;
  auto num = [&](const char* key, uint32_t v) {
    if (v != 0) out.push_back(hardware_tag(std::string("limits.") + key, std::to_string(v)));
  };
  num("max_concurrent_requests", l.max_concurrent_requests);
  num("max_tokens_per_request", l.max_tokens_per_request);
  num("rate_limit_rpm", l.rate_limit_rpm);
  num("max_batch_size", l.max_batch_size);
  num("max_input_bytes", l.max_input_bytes);
  num("max_output_bytes", l.max_output_bytes);
  extend_tags(std::move(out));
}

void CapabilitySet::set_software(const SoftwareCapabilities& sw) {
  erase_tags_if(tags, [](const Tag& t) {
    return on_axis(t, TagAxis::Software) && !t.key().starts_with("model.") && !t.key().starts_with("tool.");
  });
  std::vector<Tag> out;
  if (!sw.os.empty()) out.push_back(software_tag("os", sw.os));
  if (!sw.os_version.empty()) out.push_back(software_tag("os_version", sw.os_version));
  auto family = [&](const char* prefix, const std::vector<NameVersion>& items) {
    for (const auto& nv : items) {
      if (nv.name.empty() || nv.name.find_first_of(".:=") != std::string::npos) continue;
      out.push_back(software_tag(std::string(prefix) + nv.name, nv.version));
    }
  };
  family("runtime.", sw.runtimes);
  family("framework.", sw.frameworks);
  if (sw.cuda_version) out.push_back(software_tag("cuda_version", *sw.cuda_version));
  family("driver.", sw.drivers);
  extend_tags(std::move(out));
}

void CapabilitySet::replace_models(const std::vector<ModelCapability>& models) {
  erase_tags_if(tags, [](const Tag& t) { return on_axis(t, TagAxis::Software) && t.key().starts_with("model."); });
  std::vector<Tag> out;
  for (size_t i = 0; i < models.size(); ++i) {
    const ModelCapability& m = models[i];
    const std::string p = "model." + std::to_string(i) + ".";
    if (!m.model_id.empty()) out.push_back(software_tag(p + "id", m.model_id));
    if (!m.family.empty()) out.push_back(software_tag(p + "family", m.family));
    if (m.parameters_b_x10) out.push_back(software_tag(p + "parameters_b_x10", std::to_string(m.parameters_b_x10)));
    if (m.context_length) out.push_back(software_tag(p + "context_length", std::to_string(m.context_length)));
    if (m.quantization) out.push_back(software_tag(p + "quantization", *m.quantization));
    if (!m.modalities.empty()) {
      std::string joined;
      for (size_t k = 0; k < m.modalities.size(); ++k) {
        if (k) joined += ',';
        joined += modality_name(m.modalities[k]);
      }
      out.push_back(software_tag(p + "modalities", std::move(joined)));
    }
    if (m.tokens_per_sec) out.push_back(software_tag(p + "tokens_per_sec", std::to_string(m.tokens_per_sec)));
    if (m.loaded) out.push_back(software_tag(p + "loaded", "true"));
  }
  extend_tags(std::move(out));
}

void CapabilitySet::set_tools(const std::vector<ToolCapability>& tools) {
  erase_tags_if(tags, [](const Tag& t) { return on_axis(t, TagAxis::Software) && t.key().starts_with("tool."); });
  for (auto it = metadata.begin(); it != metadata.end();) {
    std::string_view key = it->first;
    if (!key.starts_with("tool::")) {
      ++it;
      continue;
    }
    std::string_view id = key.substr(6);
    id = id.substr(0, id.find("::"));
    const bool kept = std::any_of(tools.begin(), tools.end(), [&](const ToolCapability& t) { return t.tool_id == id; });
    it = kept ? std::next(it) : metadata.erase(it);
  }
  std::vector<Tag> out;
  for (size_t i = 0; i < tools.size(); ++i) {
    const ToolCapability& t = tools[i];
    const std::string p = "tool." + std::to_string(i) + ".";
    if (!t.tool_id.empty()) out.push_back(software_tag(p + "tool_id", t.tool_id));
    if (!t.name.empty()) out.push_back(software_tag(p + "name", t.name));
    if (!t.version.empty()) out.push_back(software_tag(p + "version", t.version));
    if (!t.requires_.empty()) out.push_back(software_tag(p + "requires", join(t.requires_, ',')));
    if (t.estimated_time_ms) out.push_back(software_tag(p + "estimated_time_ms", std::to_string(t.estimated_time_ms)));
    out.push_back(software_tag(p + "stateless", t.stateless ? "true" : "false"));
  }
  extend_tags(std::move(out));
  for (const ToolCapability& t : tools) {
    if (t.input_schema) metadata["tool::" + t.tool_id + "::input_schema"] = *t.input_schema;
    if (t.output_schema) metadata["tool::" + t.tool_id + "::output_schema"] = *t.output_schema;
  }
}

CapabilitySet CapabilitySet::with_subnet_local_scope() && {
  tags.insert(Tag::reserved("scope:", "subnet-local"));
  return std::move(*this);
}

CapabilitySet CapabilitySet::with_tag(std::string_view text) && {
  add_user_tag(tags, text);
  return std::move(*this);
}

CapabilitySet CapabilitySet::without_tag(std::string_view text) && {
  if (auto t = Tag::parse_user(text)) tags.erase(*t);
  return std::move(*this);
}

CapabilitySet CapabilitySet::with_model(ModelCapability m) && {
  std::vector<ModelCapability> models;
  {
    CapabilityView view(*this);
    models = view.models();
  }
  models.push_back(std::move(m));
  replace_models(models);
  return std::move(*this);
}

CapabilitySet CapabilitySet::with_tool(ToolCapability t) && {
  std::vector<ToolCapability> tools;
  {
    CapabilityView view(*this);
    tools = view.tools();
  }
  tools.push_back(std::move(t));
  set_tools(tools);
  return std::move(*this);
}

// ---- JSON ------------------------------------------------------------------

void CapabilitySet::append_json(std::string& out) const {
  std::vector<std::string> texts;
  texts.reserve(tags.size());
  for (const Tag& t : tags) texts.push_back(t.to_text());
  std::sort(texts.begin(), texts.end());
  out += "{\"tags\":[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, texts[i]);
  }
  out += "],\"metadata\":{";
  bool first = true;
  for (const auto& [k, v] : metadata) {  // std::map: bytewise key order
    if (!first) out += ',';
    first = false;
    append_json_string(out, k);
    out += ':';
    append_json_string(out, v);
  }
  out += "}}";
}

std::string CapabilitySet::to_json() const {
  std::string out;
  append_json(out);
  return out;
}

namespace {

Result<void, std::string> read_tags(const Json& v, CapabilitySet& set) {
  if (!v.is_array()) return Err(detail::invalid_type(v, "a sequence"));
  for (const Json& e : v) {
    if (!e.is_string()) return Err(detail::invalid_type(e, "a string"));
    auto t = Tag::parse(e.get_ref<const std::string&>());
    if (!t) return Err(t.error().display());
    set.tags.insert(std::move(*t));
  }
  return {};
}

Result<void, std::string> read_metadata(const Json& v, CapabilitySet& set) {
  if (!v.is_object()) return Err(detail::invalid_type(v, "a map"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_string()) return Err(detail::invalid_type(it.value(), "a string"));
    set.metadata[it.key()] = it.value().get<std::string>();  // a repeated key keeps its last value
  }
  return {};
}

}  // namespace

Result<CapabilitySet, std::string> capability_set_from_json(const Json& value) {
  CapabilitySet set;
  if (value.is_array()) {
    if (value.size() > 2) return Err("invalid length " + std::to_string(value.size()) + ", expected struct CapabilitySet with 2 elements");
    if (value.size() > 0) ZOR_TRY(read_tags(value[0], set));
    if (value.size() > 1) ZOR_TRY(read_metadata(value[1], set));
    return set;
  }
  if (!value.is_object()) return Err(detail::invalid_type(value, "struct CapabilitySet"));
  bool seen_tags = false, seen_meta = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "tags") {
      if (seen_tags) return Err(detail::duplicate_field("tags"));
      seen_tags = true;
      ZOR_TRY(read_tags(it.value(), set));
    } else if (it.key() == "metadata") {
      if (seen_meta) return Err(detail::duplicate_field("metadata"));
      seen_meta = true;
      ZOR_TRY(read_metadata(it.value(), set));
    }
  }
  return set;
}

Result<CapabilitySet, std::string> read_capability_set(std::string_view json) {
  ZOR_TRY(detail::check_json_text(json));
  detail::MemberWalk w(json);
  CapabilitySet set;
  const char open = w.peek();
  if (open != '{' && open != '[') {
    const auto ext = w.value();
    return Err(w.error_at(ext.first, detail::invalid_type(detail::member_value(w.slice(ext)), "struct CapabilitySet")));
  }
  w.take();
  const char close = open == '{' ? '}' : ']';
  bool seen_tags = false, seen_meta = false;
  size_t count = 0;
  while (w.peek() != close) {
    if (count++ > 0) w.take();  // ','
    bool is_tags = count == 1, is_meta = count == 2;
    if (open == '{') {
      const auto key_ext = w.value();
      const Json key = detail::member_value(w.slice(key_ext));
      w.peek();
      w.take();  // ':'
      is_tags = key == "tags";
      is_meta = key == "metadata";
      if ((is_tags && seen_tags) || (is_meta && seen_meta)) {
        return Err(w.error_at(key_ext.first, detail::duplicate_field(is_tags ? "tags" : "metadata")));
      }
    } else if (count > 2) {
      return Err(w.error_at(w.pos(), "invalid length " + std::to_string(count) + ", expected struct CapabilitySet with 2 elements"));
    }
    const auto ext = w.value();
    if (!is_tags && !is_meta) continue;  // other members are skipped
    seen_tags |= is_tags;
    seen_meta |= is_meta;
    const Json v = detail::member_value(w.slice(ext));
    auto r = is_tags ? read_tags(v, set) : read_metadata(v, set);
    if (!r) return Err(w.error_at(ext.first, std::move(r).error()));
  }
  return set;
}

// ---- decoding --------------------------------------------------------------

std::vector<ToolCapability> tools_from_tags(const std::vector<Tag>& tags) {
  std::map<uint32_t, ToolCapability> slots;
  for (const Tag& t : tags) {
    if (!on_axis(t, TagAxis::Software)) continue;
    const std::string& key = t.key();
    if (key.size() <= 4) continue;
    auto sf = slot_field(key, "tool.");
    if (!sf) continue;
    ToolCapability& tool = slots[sf->first];
    const std::string_view field = sf->second;
    const std::string& value = t.value();
    if (field == "tool_id") {
      tool.tool_id = value;
    } else if (field == "name") {
      tool.name = value;
    } else if (field == "version") {
      tool.version = value;
    } else if (field == "requires") {
      if (!value.empty()) tool.requires_ = split_all(value, ',');
    } else if (field == "stateless") {
      tool.stateless = value == "true";
    } else if (field == "estimated_time_ms") {
      tool.estimated_time_ms = static_cast<uint32_t>(decimal_or_zero(value, 32));
    }
  }
  std::vector<ToolCapability> out;
  out.reserve(slots.size());
  for (auto& [slot, tool] : slots) out.push_back(std::move(tool));
  return out;
}

const std::vector<Tag>& CapabilityView::sorted_tags() {
  if (!sorted_) {
    sorted_.emplace(set_->tags.begin(), set_->tags.end());
    std::sort(sorted_->begin(), sorted_->end());
  }
  return *sorted_;
}

const HardwareCapabilities& CapabilityView::hardware() {
  if (hardware_) return *hardware_;
  HardwareCapabilities hw;
  for (const Tag& t : sorted_tags()) {
    if (!on_axis(t, TagAxis::Hardware)) continue;
    const std::string& key = t.key();
    const std::string& v = t.value();
    if (key == "gpu") {
      if (!hw.gpu) hw.gpu.emplace();
    } else if (key == "cpu_cores") {
      hw.cpu_cores = static_cast<uint16_t>(decimal_or_zero(v, 16));
    } else if (key == "cpu_threads") {
      hw.cpu_threads = static_cast<uint16_t>(decimal_or_zero(v, 16));
    } else if (key == "memory_gb") {
      hw.memory_gb = static_cast<uint32_t>(decimal_or_zero(v, 32));
    } else if (key == "network_gbps") {
      hw.network_gbps = static_cast<uint32_t>(decimal_or_zero(v, 32));
    } else if (key == "storage_gb") {
      hw.storage_gb = decimal_or_zero(v, 64);
    } else if (key.starts_with("gpu.")) {
      if (!hw.gpu) hw.gpu.emplace();
      GpuInfo& g = *hw.gpu;
      std::string_view rest = std::string_view(key).substr(4);
      if (rest == "model") {
        g.model = v;
      } else if (rest == "vendor") {
        g.vendor = gpu_vendor_from_tag(v);
      } else if (rest == "vram_gb") {
        g.vram_gb = static_cast<uint32_t>(decimal_or_zero(v, 32));
      } else if (rest == "fp16_tflops_x10") {
        g.fp16_tflops_x10 = static_cast<uint32_t>(decimal_or_zero(v, 32));
      } else if (rest == "compute_units") {
        g.compute_units = static_cast<uint16_t>(decimal_or_zero(v, 16));
      } else if (rest == "tensor_cores") {
        g.tensor_cores = static_cast<uint16_t>(decimal_or_zero(v, 16));
      }
    }
  }
  hardware_ = std::move(hw);
  return *hardware_;
}

const std::vector<ModelCapability>& CapabilityView::models() {
  if (models_) return *models_;
  std::map<uint32_t, ModelCapability> slots;
  for (const Tag& t : sorted_tags()) {
    if (!on_axis(t, TagAxis::Software)) continue;
    auto sf = slot_field(t.key(), "model.");
    if (!sf) continue;
    ModelCapability& m = slots[sf->first];
    const std::string_view field = sf->second;
    const std::string& v = t.value();
    if (field == "id") {
      m.model_id = v;
    } else if (field == "family") {
      m.family = v;
    } else if (field == "quantization") {
      m.quantization = v;
    } else if (field == "modalities") {
      m.modalities.clear();
      for (const std::string& piece : split_all(v, ',')) {
        m.modalities.push_back(modality_from_tag(piece).value_or(Modality::Text));
      }
    } else if (field == "parameters_b_x10") {
      m.parameters_b_x10 = static_cast<uint32_t>(decimal_or_zero(v, 32));
    } else if (field == "context_length") {
      m.context_length = static_cast<uint32_t>(decimal_or_zero(v, 32));
    } else if (field == "tokens_per_sec") {
      m.tokens_per_sec = static_cast<uint32_t>(decimal_or_zero(v, 32));
    } else if (field == "loaded") {
      m.loaded = v == "true";
    }
  }
  std::vector<ModelCapability> out;
  out.reserve(slots.size());
  for (auto& [slot, m] : slots) out.push_back(std::move(m));
  models_ = std::move(out);
  return *models_;
}

const std::vector<ToolCapability>& CapabilityView::tools() {
  if (tools_) return *tools_;
  std::vector<ToolCapability> out = tools_from_tags(sorted_tags());
  for (ToolCapability& t : out) {
    if (auto it = set_->metadata.find("tool::" + t.tool_id + "::input_schema"); it != set_->metadata.end()) {
      t.input_schema = it->second;
    }
    if (auto it = set_->metadata.find("tool::" + t.tool_id + "::output_schema"); it != set_->metadata.end()) {
      t.output_schema = it->second;
    }
  }
  tools_ = std::move(out);
  return *tools_;
}

namespace {
uint64_t memory_class(uint32_t gb) {
  if (gb <= 1) return 0;
  if (gb <= 4) return 1;
  if (gb <= 8) return 2;
  if (gb <= 16) return 3;
  if (gb <= 32) return 4;
  if (gb <= 64) return 5;
  if (gb <= 128) return 6;
  return 7;
}
}  // namespace

uint64_t capability_summary_word(const CapabilitySet& set) {
  CapabilityView view(set);
  const auto& hw = view.hardware();
  const uint64_t models = view.models().size() & 0xFF;
  return (models << kSummaryModelCountShift) | (memory_class(hw.memory_gb) << kSummaryMemoryClassShift) |
         (uint64_t{hw.gpu.has_value()} << kSummaryGpuBit);
}

uint64_t capability_fingerprint(const CapabilitySet& set) {
  CapabilityView view(set);
  const auto& hw = view.hardware();
  const uint64_t words[6] = {hw.memory_gb,          hw.gpu.has_value() ? 1u : 0u, hw.accelerators.size(),
                             view.tools().size(), view.models().size(),         set.tags.size()};
  uint64_t h = 0xcbf29ce484222325ULL;
  for (uint64_t w : words) h = (h ^ w) * 0x100000001b3ULL;
  return h;
}

std::vector<std::string> derived_index_keys(const std::vector<std::string>& tag_texts,
                                            const std::optional<IndexHardwareSummary>& hw) {
  std::vector<std::string> out;
  for (const std::string& text : tag_texts) {
    auto t = Tag::parse(text);
    if (!t || t->kind() != Tag::Kind::AxisValue || t->axis() != TagAxis::Software) continue;
    std::string_view key = t->key();
    if (key.starts_with("model.")) {
      std::string_view rest = key.substr(6);
      const size_t dot = rest.find('.');
      if (dot != std::string_view::npos && rest.substr(dot + 1) == "id") out.push_back("model:" + t->value());
    } else if (key.starts_with("tool.")) {
      std::string_view rest = key.substr(5);
      const size_t dot = rest.find('.');
      if (dot != std::string_view::npos && rest.substr(dot + 1) == "tool_id") out.push_back("tool:" + t->value());
    }
  }
  if (hw && (hw->gpu_vendor || hw->gpu_count != 0)) out.emplace_back("gpu:present");
  if (hw && hw->gpu_vendor) out.push_back("gpu:vendor:" + *hw->gpu_vendor);
  return out;
}

Json ToolDescriptor::to_json_value() const {
  auto opt = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
  Json o = Json::object();
  // Inserted in ascending byte order of the names, so printing keeps it.
  o["description"] = opt(description);
  o["estimated_time_ms"] = estimated_time_ms;
  o["input_schema"] = opt(input_schema);
  o["name"] = name;
  o["node_count"] = node_count;
  o["output_schema"] = opt(output_schema);
  if (pricing_terms) o["pricing_terms"] = *pricing_terms;
  o["requires"] = requires_;
  o["stateless"] = stateless;
  o["streaming"] = streaming;
  o["tags"] = tags;
  o["tool_id"] = tool_id;
  o["version"] = version;
  return o;
}

std::string ToolDescriptor::to_json() const { return json_write(to_json_value()); }

}  // namespace zor::capability
