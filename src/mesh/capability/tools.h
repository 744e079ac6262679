// The tool view of the capability fold: which tools are published on the
// mesh and by how many nodes (`list_tools`), and a stream of the changes of
// that view (`watch_tools`).
//
// A tool is described in two places of an announcement: software-axis tags
// "tool.{slot}.{field}" (identity and basic attributes, read back with
// `tools_from_tags`) and metadata keys "tool::{tool_id}::{field}"
// (description, schemas, streaming flag, the tool's own tags, pricing).
// The listing merges both into one row per (tool_id, version).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "capability/capability_set.h"
#include "capability/matcher.h"
#include "rt/mpsc.h"
#include "rt/scope.h"
#include "rt/sync.h"

namespace zor::mesh {

class CapabilityIndex;

// Rows sorted by tool_id then version, in byte order; node_count is the
// number of distinct nodes publishing the row. Entries none of whose tags
// `matcher` accepts are left out. A regular-expression matcher is refused
// with "MeshNode::list_tools given a matcher this binary can't evaluate: {}".
Result<std::vector<capability::ToolDescriptor>, std::string> list_tools(
    const CapabilityIndex& index, const std::optional<capability::TagMatcher>& matcher = std::nullopt);

// The listing's JSON text: a compact array of rows, members in declaration
// order (pricing_terms left out when absent, other absent texts null).
std::string tools_json(const std::vector<capability::ToolDescriptor>& rows);

struct ToolListChange {
    enum class Kind : uint8_t { Added, Removed, NodeCountChanged };
    Kind kind = Kind::Added;
    capability::ToolDescriptor descriptor;  // Removed: the row as last listed
    uint32_t prev_node_count = 0;           // NodeCountChanged only

    // {"descriptor":{...keys ascending...},"prev_node_count":n,"type":"..."}
    std::string to_json() const;
};

inline constexpr size_t kToolWatchCapacity = 256;

// One running watch. Changes arrive in order; the end of the stream means
// the watch ended (stopped, the node shut down, or the fold is gone).
// Dropping or closing the watch stops its task at once, whatever it waits on.
class ToolWatch {
public:
    ToolWatch(rt::mpsc::Receiver<ToolListChange> changes, rt::Notify stop);
    ToolWatch(ToolWatch&&) noexcept = default;
    ToolWatch& operator=(ToolWatch&&) noexcept = default;
    ~ToolWatch();

    // The next change; nullopt once the watch ended and its queue is empty.
    rt::Task<std::optional<ToolListChange>> next() const { return changes_.recv(); }
    const rt::mpsc::Receiver<ToolListChange>& changes() const { return changes_; }
    // Stops the watch; changes still queued can be read.
    void stop() const;

private:
    rt::mpsc::Receiver<ToolListChange> changes_;
    std::shared_ptr<const rt::Notify> stop_;  // null once moved from
};

// Starts a watch over `index` in `scope` (it ends with the scope's token:
// the node's shutdown). The watch holds the fold and its change feed, never
// the node. The changes are relative to the listing taken at the start;
// with `interval` the fold is also re-listed once per interval. Refused: a
// regular-expression matcher (as list_tools), a zero interval
// ("`period` must be non-zero.").
Result<ToolWatch, std::string> watch_tools(std::shared_ptr<const CapabilityIndex> index, const rt::TaskScope& scope,
                                           std::optional<capability::TagMatcher> matcher = std::nullopt,
                                           std::optional<std::chrono::nanoseconds> interval = std::nullopt);

}  // namespace zor::mesh
