// Island matching: which islands fit a gang's criteria, best first. Reads
// only what this node's folds hold and claims nothing.
//
// The host filter (tags, tag groups, region) is the capability index's
// query; the caller runs it and passes the node ids it yielded as `hosts`.
// An island is kept when its host is one of them, not excluded, and it
// passes every island test of the criteria; the kept islands are ranked by
// the selection policy, those carrying `prefer_capability` (when given)
// ahead of the rest, each part ranked by itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "mesh/islands/island_records.h"
#include "mesh/islands/island_table.h"

namespace zor::mesh {

// The order of matched islands. Every policy is a stable sort whose ties
// fall to the lower island id.
struct SelectionPolicy {
    enum class Kind : uint8_t {
        LeastLoaded,  // "least_loaded" (also when no policy is named): load ascending
        Pack,         // "pack": load descending
        LoadBand,     // "load_band": |load - target| ascending
        LowestId,     // "lowest_id": id ascending
    };
    Kind kind = Kind::LeastLoaded;
    float target = 0.5f;  // LoadBand only

    friend bool operator==(const SelectionPolicy&, const SelectionPolicy&) = default;
};

// The policy named by `selection` (absent: least loaded); `load_band_target`
// is the LoadBand target, 0.5 when absent. Any other text is refused with
// "unknown selection policy {text}".
Result<SelectionPolicy, std::string> parse_selection_policy(std::optional<std::string_view> selection,
                                                            std::optional<float> load_band_target);

struct GangCriteria {
    // The host filter, for the capability index.
    std::vector<std::string> tags_all;
    std::vector<std::string> tags_any;
    std::vector<std::vector<std::string>> tag_groups_all;
    std::optional<std::string> region;
    // The island tests.
    std::optional<uint64_t> min_units;  // absent counts as 0
    std::optional<float> max_load;
    std::optional<uint32_t> max_p50_latency_us;
    std::vector<std::string> require_all;  // every one among the capabilities
    std::vector<std::string> require_any;  // at least one among the capabilities
    SelectionPolicy selection;
    std::optional<std::string> prefer_capability;
};

// Whether one island passes the island tests (byte-for-byte text equality).
bool island_passes(const IslandTopology& island, const GangCriteria& criteria);

// Stable sort by the policy, ties to the lower id.
void rank_islands(std::vector<IslandTopology>& islands, const SelectionPolicy& policy);

// The ids of the islands that fit, best first. `islands` is the fold's
// walk order.
std::vector<uint64_t> match_islands(std::span<const IslandTopology> islands, const std::unordered_set<uint64_t>& hosts,
                                    const std::unordered_set<uint64_t>& excluded_hosts, const GangCriteria& criteria);
// The same over what `table` holds now.
std::vector<uint64_t> match_islands(const IslandTable& table, const std::unordered_set<uint64_t>& hosts,
                                    const std::unordered_set<uint64_t>& excluded_hosts, const GangCriteria& criteria);

}  // namespace zor::mesh
