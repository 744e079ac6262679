#include "capability/filter_json.h"

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "capability/capability_set.h"

namespace zor::capability {

namespace {
constexpr std::array<std::string_view, 9> kFields = {
    "require_tags",  "require_models", "require_tools",      "min_memory_gb",     "require_gpu",
    "gpu_vendor",    "min_vram_gb",    "min_context_length", "require_modalities",
};
}  // namespace

Result<CapabilityFilter, std::string> capability_filter_from_json(const nlohmann::ordered_json& record) {
  auto fields = json_record_fields(record, kFields, 8, "CapabilityFilterJson");
  if (!fields) return Err(std::move(fields.error()));
  const auto& v = *fields;
  const auto list = [&](size_t i) { return JsonField{v[i], kFields[i], false, false}; };
  const auto scalar = [&](size_t i) { return JsonField{v[i], kFields[i], true, false}; };

  CapabilityFilter f;
  auto tags = ZOR_TRY(json_field_strings(list(0)));
  auto models = ZOR_TRY(json_field_strings(list(1)));
  auto tools = ZOR_TRY(json_field_strings(list(2)));
  auto min_memory = ZOR_TRY(json_field_uint(scalar(3), 32));
  auto require_gpu = ZOR_TRY(json_field_bool(scalar(4)));
  auto vendor = ZOR_TRY(json_field_string(scalar(5)));
  auto min_vram = ZOR_TRY(json_field_uint(scalar(6), 32));
  auto min_context = ZOR_TRY(json_field_uint(scalar(7), 32));
  auto modalities = ZOR_TRY(json_field_strings(list(8)));

  if (tags) f.require_tags = std::move(*tags);
  if (models) f.require_models = std::move(*models);
  if (tools) f.require_tools = std::move(*tools);
  if (min_memory) f.min_memory_gb = static_cast<uint32_t>(*min_memory);
  f.require_gpu = require_gpu.value_or(false);
  if (vendor) {
    f.gpu_vendor = gpu_vendor_from_name_ci(*vendor);
    f.require_gpu = true;
  }
  if (min_vram) {
    f.min_vram_gb = static_cast<uint32_t>(*min_vram);
    f.require_gpu = true;
  }
  if (min_context) f.min_context_length = static_cast<uint32_t>(*min_context);
  if (modalities) {
    for (const std::string& name : *modalities) {
      const std::optional<Modality> m = modality_from_name_ci(name);
      if (!m) return Err("unknown modality `" + name + "`, expected one of text, image, audio, video, code, embedding, tool-use");
      f.require_modalities.push_back(*m);
    }
  }
  return f;
}

}  // namespace zor::capability
