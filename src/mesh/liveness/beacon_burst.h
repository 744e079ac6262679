// Beacon bursts: when the node's set of sessions changes (a connect or an
// accept completed, a failed peer came back, the capability set changed)
// it tells its peers it exists with a burst of beacons: `rounds` rounds 50
// ms apart, each a freshly built beacon (its own sequence number) sent to
// every peer with a session whose path is not partitioned. Bursts are
// debounced by the node's BeaconDebounce (at most one per
// beacon_burst_interval; a request inside the interval schedules one
// delayed burst, further ones fold into it).
//
// Bursts run as detached tasks on the given executor; send errors are
// ignored and never stop a round. The node's stop token ends a burst at its
// next round or wait, so nothing is sent once the node stops (a round in
// progress finishes).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>

#include "base/duration.h"
#include "mesh/peer_table.h"
#include "mesh/session/beacon.h"
#include "net/datagram_sender.h"
#include "rt/sync.h"
#include "rt/task.h"

namespace zor::mesh {

class MeshNode;

inline constexpr Duration kBeaconRoundGap = Duration::from_millis(50);

struct BeaconBurstInputs {
  std::shared_ptr<BeaconSource> beacons;
  std::shared_ptr<BeaconDebounce> debounce;
  std::shared_ptr<PeerTable> peers;
  net::DatagramSender sender;
  boost::asio::any_io_executor ex;
  rt::CancellationToken stop;  // the node's stop signal
  Duration round_gap = kBeaconRoundGap;  // tests shrink it
};

// Requests a burst of `extra_rounds` + 1 rounds at monotonic `now_ns`.
// Returns the debounce's decision (what was started, if anything).
BeaconDebounce::Outcome schedule_beacon_burst(const BeaconBurstInputs& in, uint8_t extra_rounds, uint64_t now_ns);
BeaconDebounce::Outcome schedule_beacon_burst(const BeaconBurstInputs& in, uint8_t extra_rounds);

// The same on a node's components (its beacon source and debounce, peer
// table, socket and stop signal): what a completed connect or accept asks
// for (extra_rounds 1), and the change-triggered re-announcement (0).
BeaconDebounce::Outcome schedule_beacon_burst(const MeshNode& node, uint8_t extra_rounds);
BeaconBurstInputs beacon_burst_inputs(const MeshNode& node);

// One burst: `rounds` rounds, `round_gap` apart.
rt::Task<void> beacon_burst(BeaconBurstInputs in, unsigned rounds);

// The addresses of every peer with a session, partitioned paths left out.
std::vector<net::PeerAddr> beacon_targets(const PeerTable& peers);

}  // namespace zor::mesh
