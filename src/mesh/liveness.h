// Liveness: which peers are alive. One failure detector over one address
// book (every sign of life refreshes both), and the node's beacon source
// with its burst debounce.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "mesh/session/beacon.h"
#include "mesh/session/failure_detector.h"
#include "mesh/session/peer_address_book.h"

namespace zor::mesh {

struct Liveness {
    std::shared_ptr<PeerAddressBook> addresses;
    std::shared_ptr<FailureDetector> detector;
    std::shared_ptr<BeaconSource> beacons;
    // Requests for a debounced background pass (a beacon burst) after the
    // set of sessions changed; every connect and accept that installed a
    // session adds one. The burst side takes them.
    std::atomic<uint64_t> background_pass_requests{0};
};

}  // namespace zor::mesh
