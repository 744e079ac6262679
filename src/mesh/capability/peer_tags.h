// What the capability fold says about one peer's support of optional
// protocol features.
#pragma once

#include <cstdint>
#include <string_view>

namespace zor::mesh {

class CapabilityIndex;

// The tag a node announces when it takes selective acknowledgements.
inline constexpr std::string_view kStreamAckRangesTag = "zor.reliable.stream_ack_ranges@1";

// Whether `node_id`'s folded announcement carries `kStreamAckRangesTag` on
// any of its entries; false for a node the fold does not hold. One fold
// lookup under the state read lock; the caching of answers is the caller's.
bool peer_advertises_ack_ranges(const CapabilityIndex& index, uint64_t node_id);

}  // namespace zor::mesh
