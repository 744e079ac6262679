#pragma once
// Replay of the subnet floor store into a node's floor state while the node
// is built.
//
// The store holds, in the order they were applied, the frames of the
// revocation-floor and subject-floor facts that raised a floor. Replaying
// them through the same checks and the same apply step as a live fact
// rebuilds the floors; because each fact only applies when it is newer than
// what is stored, store order gives back the state the node had. Replay never
// writes to the store and never evicts members (there are none yet).

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "mesh/subnet/authority_config.h"
#include "mesh/subnet/error.h"
#include "mesh/subnet/floors.h"

namespace zor::mesh {

// One stored record:
//   - a frame that does not decode: the decoder's kind (invalid_format for
//     an empty record, an unknown kind, a wrong version or length);
//   - a fact of an authority that is not configured (any more): skipped,
//     no failure;
//   - a revocation or subject floor: verified and applied as a live fact
//     (a stale fact succeeds without effect); its refusal is returned;
//   - any other kind: invalid_format.
std::optional<SubnetErrorKind> replay_floor_record(std::span<const std::uint8_t> record,
                                                   std::span<const SubnetAuthorityConfig> authorities,
                                                   SubnetFloors& floors);

// The refusal that stops construction.
struct FloorReplayRefusal {
    SubnetErrorKind kind;
    std::size_t record_index = 0;  // position in the store, from 0

    // "subnet floor store replay refused: {name}", the bare kind name
    // without the "subnet:" prefix.
    std::string display() const;
};

// Every record in store order; stops at the first refusal, leaving the
// records after it unread. `Records` is any range whose elements have
// data() and size() over bytes (std::vector<uint8_t>, Bytes).
template <class Records>
Result<void, FloorReplayRefusal> replay_floor_records(const Records& records,
                                                      std::span<const SubnetAuthorityConfig> authorities,
                                                      SubnetFloors& floors) {
    std::size_t index = 0;
    for (const auto& r : records) {
        const std::span<const std::uint8_t> bytes(std::data(r), std::size(r));
        if (auto refused = replay_floor_record(bytes, authorities, floors)) return Err(FloorReplayRefusal{*refused, index});
        ++index;
    }
    return {};
}

}  // namespace zor::mesh
