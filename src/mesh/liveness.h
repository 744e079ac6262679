// Liveness: which peers are alive. One failure detector over one address
// book (every sign of life refreshes both), the node's beacon source with
// its burst debounce, the departed-peer record and the tables the
// maintenance cycle ages out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "mesh/liveness/peer_health.h"
#include "mesh/liveness/sweeps.h"
#include "mesh/session/beacon.h"
#include "mesh/session/failure_detector.h"
#include "mesh/session/peer_address_book.h"

namespace zor::mesh {

struct Liveness {
    std::shared_ptr<PeerAddressBook> addresses;
    std::shared_ptr<FailureDetector> detector;
    std::shared_ptr<BeaconSource> beacons;
    std::shared_ptr<BeaconDebounce> beacon_debounce;
    std::shared_ptr<DepartedPeers> departed;
    // Aged out by the maintenance cycle.
    std::shared_ptr<PresenceTable> presence;
    std::shared_ptr<StampedEntries> status_entries;
    std::shared_ptr<TransientPeerMarks> transient_marks;
    // The failure handlers' late-installed hooks (sensing fills them).
    std::shared_ptr<PeerHealthHooks> health_hooks = std::make_shared<PeerHealthHooks>();
    // Owns what the hooks reach weakly, so a detector that outlives the
    // node holds none of its components through them.
    std::shared_ptr<const void> hooks_owner;
};

}  // namespace zor::mesh
