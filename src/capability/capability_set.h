// What a node advertises: a set of tags plus a small ordered metadata map,
// and the typed records callers describe capabilities with.
//
// Tags are the only storage. Each category setter (hardware, limits,
// software, models, tools) removes exactly the tags its category owns and
// renders the record again, so the tags of other categories survive. The
// typed records come back out through a CapabilityView, which decodes the
// tags once per view.
//
// Numbers in records: zero, an empty text or an empty list mean "not
// stated" and produce no tag. Rendered numbers are plain unsigned decimal.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "capability/tag.h"

namespace zor::capability {

enum class GpuVendor : uint8_t { Unknown = 0, Nvidia = 1, Amd = 2, Intel = 3, Apple = 4, Qualcomm = 5 };
// "unknown", "nvidia", "amd", "intel", "apple", "qualcomm".
std::string_view gpu_vendor_name(GpuVendor v);
// Exact lower-case name; anything else (and "unknown") gives Unknown.
GpuVendor gpu_vendor_from_tag(std::string_view name);
// The entry layers' reading: ASCII case ignored; anything else is Unknown.
GpuVendor gpu_vendor_from_name_ci(std::string_view name);

enum class Modality : uint8_t { Text = 0, Image = 1, Audio = 2, Video = 3, Code = 4, Embedding = 5, ToolUse = 6 };
// "text", "image", "audio", "video", "code", "embedding", "tool_use".
std::string_view modality_name(Modality m);
std::optional<Modality> modality_from_tag(std::string_view name);
// The entry layers' reading: ASCII case ignored, "tooluse" / "tool-use" /
// "tool_use" all give ToolUse; anything else is refused.
std::optional<Modality> modality_from_name_ci(std::string_view name);

struct GpuInfo {
  GpuVendor vendor = GpuVendor::Unknown;
  std::string model;
  uint32_t vram_gb = 0;
  uint16_t compute_units = 0;
  uint16_t tensor_cores = 0;
  uint32_t fp16_tflops_x10 = 0;  // tenths of a TFLOPS (82.6 -> 826)
  friend bool operator==(const GpuInfo&, const GpuInfo&) = default;
};

// A non-GPU accelerator as the entry layers describe it; never rendered to
// tags, so a record decoded from tags has none.
struct AcceleratorInfo {
  std::string kind;
  std::string model;
  uint32_t memory_gb = 0;
  friend bool operator==(const AcceleratorInfo&, const AcceleratorInfo&) = default;
};

struct HardwareCapabilities {
  uint16_t cpu_cores = 0;
  uint16_t cpu_threads = 0;
  uint32_t memory_gb = 0;
  std::optional<GpuInfo> gpu;
  uint64_t storage_gb = 0;
  uint32_t network_gbps = 0;
  std::vector<GpuInfo> additional_gpus;        // not rendered
  std::vector<AcceleratorInfo> accelerators;  // not rendered
  friend bool operator==(const HardwareCapabilities&, const HardwareCapabilities&) = default;
};

struct NameVersion {
  std::string name;
  std::string version;
  friend bool operator==(const NameVersion&, const NameVersion&) = default;
};

struct SoftwareCapabilities {
  std::string os;
  std::string os_version;
  std::vector<NameVersion> runtimes;
  std::vector<NameVersion> frameworks;
  std::vector<NameVersion> drivers;
  std::optional<std::string> cuda_version;
  friend bool operator==(const SoftwareCapabilities&, const SoftwareCapabilities&) = default;
};

struct ModelCapability {
  std::string model_id;
  std::string family;
  std::vector<Modality> modalities;
  std::optional<std::string> quantization;
  uint32_t parameters_b_x10 = 0;  // tenths of a billion (7B -> 70)
  uint32_t context_length = 0;
  uint32_t tokens_per_sec = 0;
  bool loaded = false;
  friend bool operator==(const ModelCapability&, const ModelCapability&) = default;
};

struct ToolCapability {
  std::string tool_id;
  std::string name;
  std::string version = "1.0.0";
  std::vector<std::string> requires_;  // "requires" (a keyword in C++20)
  std::optional<std::string> input_schema;
  std::optional<std::string> output_schema;
  uint32_t estimated_time_ms = 0;
  bool stateless = true;
  friend bool operator==(const ToolCapability&, const ToolCapability&) = default;
};

struct CapabilityLimits {
  uint32_t max_concurrent_requests = 0;
  uint32_t max_tokens_per_request = 0;
  uint32_t rate_limit_rpm = 0;
  uint32_t max_batch_size = 0;
  uint32_t max_input_bytes = 0;
  uint32_t max_output_bytes = 0;
  friend bool operator==(const CapabilityLimits&, const CapabilityLimits&) = default;
};

// AxisValue tags with the separator '='.
Tag hardware_tag(std::string key, std::string value);
Tag software_tag(std::string key, std::string value);

class CapabilitySet {
 public:
  TagSet tags;
  std::map<std::string, std::string> metadata;  // keys in bytewise order

  // Setters: replace one category in place.
  void set_hardware(const HardwareCapabilities& hw);  // leaves "limits." keys
  void set_limits(const CapabilityLimits& limits);
  void set_software(const SoftwareCapabilities& sw);  // leaves "model." / "tool." keys
  void set_tools(const std::vector<ToolCapability>& tools);
  void replace_models(const std::vector<ModelCapability>& models);
  void extend_tags(std::vector<Tag> more);

  // Chaining forms for the entry layers.
  CapabilitySet with_subnet_local_scope() &&;
  // Caller-supplied text through Tag::parse_user; a refused text is ignored.
  CapabilitySet with_tag(std::string_view text) &&;
  CapabilitySet without_tag(std::string_view text) &&;
  // Decode what is described, append one, render again (slots renumber).
  CapabilitySet with_model(ModelCapability m) &&;
  CapabilitySet with_tool(ToolCapability t) &&;

  // Canonical compact JSON: {"tags":[texts sorted bytewise],"metadata":{...}}.
  std::string to_json() const;
  void append_json(std::string& out) const;

  friend bool operator==(const CapabilitySet&, const CapabilitySet&) = default;
};

// Reads a CapabilitySet: an object {"tags":[...],"metadata":{...}} (either
// member may be missing; unknown members are skipped) or an array
// [tags, metadata]. The texts of failures are the reader's messages.
Result<CapabilitySet, std::string> read_capability_set(std::string_view json);
// The same, from a value already read.
Result<CapabilitySet, std::string> capability_set_from_json(const nlohmann::ordered_json& value);

// Rebuilds tools from software-axis "tool.{slot}.{field}" tags, in the order
// given (a later tag for the same field wins), ordered by slot. Schemas stay
// absent. Never fails: tags that do not fit are skipped.
std::vector<ToolCapability> tools_from_tags(const std::vector<Tag>& tags);

// Lazily decoded typed records over one set. Lives for one computation, on
// one thread; the set must not change while the view exists.
class CapabilityView {
 public:
  explicit CapabilityView(const CapabilitySet& set) : set_(&set) {}

  // Copies of the set's tags in Tag order: when two tags give the same
  // member, the later in this order wins.
  const std::vector<Tag>& sorted_tags();
  const HardwareCapabilities& hardware();
  const std::vector<ModelCapability>& models();
  // With each tool's schemas from the metadata keys "tool::{id}::...".
  const std::vector<ToolCapability>& tools();

 private:
  const CapabilitySet* set_;
  std::optional<std::vector<Tag>> sorted_;
  std::optional<HardwareCapabilities> hardware_;
  std::optional<std::vector<ModelCapability>> models_;
  std::optional<std::vector<ToolCapability>> tools_;
};

// Bits 32-39: decoded model count (low byte); 40-42: memory class of
// memory_gb (0: <=1, 1: 2-4, 2: 5-8, 3: 9-16, 4: 17-32, 5: 33-64,
// 6: 65-128, 7: more); 56: a GPU is present. Every other bit is zero.
uint64_t capability_summary_word(const CapabilitySet& set);
inline constexpr unsigned kSummaryModelCountShift = 32;
inline constexpr unsigned kSummaryMemoryClassShift = 40;
inline constexpr unsigned kSummaryGpuBit = 56;

// A cheap change indicator over memory_gb, GPU presence and the numbers of
// accelerators, tools, models and tags (each a whole 64-bit word folded in
// FNV-1a style). Not a content digest.
uint64_t capability_fingerprint(const CapabilitySet& set);

// What the capability index reads of a peer's index entry.
struct IndexHardwareSummary {
  std::optional<std::string> gpu_vendor;
  uint8_t gpu_count = 0;
};

// "model:{id}", "tool:{id}", "gpu:present", "gpu:vendor:{name}": the keys a
// peer is filed under. May repeat a key.
std::vector<std::string> derived_index_keys(const std::vector<std::string>& tag_texts,
                                            const std::optional<IndexHardwareSummary>& hw);

// One published tool as the tool listing shows it.
struct ToolDescriptor {
  std::string tool_id;
  std::string name;
  std::string version;
  std::optional<std::string> description;
  std::optional<std::string> input_schema;
  std::optional<std::string> output_schema;
  std::vector<std::string> requires_;
  uint32_t estimated_time_ms = 0;
  bool stateless = false;
  bool streaming = false;
  std::vector<std::string> tags;
  std::optional<std::string> pricing_terms;
  uint32_t node_count = 0;

  // Members in ascending byte order of their names; description and the
  // schemas are null when absent, pricing_terms is left out when absent.
  nlohmann::ordered_json to_json_value() const;
  std::string to_json() const;
};

}  // namespace zor::capability
