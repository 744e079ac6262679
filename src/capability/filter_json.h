// CapabilityFilterJson, the JSON form of a capability filter that channel
// registrations (publish_caps, subscribe_caps) and node searches take: an
// object with any of require_tags, require_models, require_tools (lists of
// strings; null refused), min_memory_gb, require_gpu, gpu_vendor,
// min_vram_gb, min_context_length (scalars, null = absent) and
// require_modalities (list of modality names), or an array of those values
// in that order (the first eight present, the ninth optional).
//
// Conversion: gpu_vendor (any text; unknown names are vendor 0) and
// min_vram_gb (0 included) each also require a GPU; every modality name
// must be one of the entry layers' names (case ignored), order and repeats
// kept. The failure text names the fault; callers report a code only.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "capability/filter.h"

namespace zor::capability {

Result<CapabilityFilter, std::string> capability_filter_from_json(const nlohmann::ordered_json& record);

}  // namespace zor::capability
