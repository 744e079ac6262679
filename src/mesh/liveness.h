// Liveness: which peers are alive. One failure detector over one address
// book (every sign of life refreshes both), the node's beacon source with
// its burst debounce, the eviction locks and the departed-peer record.
#pragma once

#include <memory>

#include "mesh/liveness/eviction.h"
#include "mesh/liveness/peer_health.h"
#include "mesh/session/beacon.h"
#include "mesh/session/failure_detector.h"
#include "mesh/session/peer_address_book.h"

namespace zor::mesh {

struct Liveness {
    std::shared_ptr<PeerAddressBook> addresses;
    std::shared_ptr<FailureDetector> detector;
    std::shared_ptr<BeaconSource> beacons;
    std::shared_ptr<BeaconDebounce> beacon_debounce;
    std::shared_ptr<EvictionLocks> eviction_locks;
    std::shared_ptr<DepartedPeers> departed;
};

}  // namespace zor::mesh
