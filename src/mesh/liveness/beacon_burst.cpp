#include "mesh/liveness/beacon_burst.h"

#include <vector>

#include "mesh/lifecycle.h"
#include "mesh/liveness.h"
#include "mesh/node.h"
#include "mesh/transport.h"
#include "net/peer_session.h"
#include "rt/join.h"
#include "rt/select.h"
#include "rt/time.h"

namespace zor::mesh {

namespace {

// Sleeps `d` unless the stop token is cancelled first; false when stopped.
rt::Task<bool> pause(const rt::CancellationToken& stop, Duration d) {
  auto woke = co_await rt::select(rt::on_cancelled(stop), rt::on_sleep(d));
  co_return woke.index() != 0;
}

rt::Task<void> delayed_beacon_burst(BeaconBurstInputs in, Duration delay, unsigned rounds) {
  const bool due = co_await pause(in.stop, delay);
  // Cleared even when stopped: a stopped node asks for no more bursts, and
  // a pending mark left behind would refuse them for good.
  in.debounce->delayed_burst_started(monotonic_nanos());
  if (!due) co_return;
  co_await beacon_burst(std::move(in), rounds);
}

}  // namespace

std::vector<net::PeerAddr> beacon_targets(const PeerTable& peers) {
  std::vector<net::PeerAddr> out;
  peers.sessions.for_each([&](uint64_t, const SessionEntry& e) {
    if (e.session) out.push_back(e.addr);
  });
  std::erase_if(out, [&](const net::PeerAddr& a) { return peers.partitioned.contains(a); });
  return out;
}

rt::Task<void> beacon_burst(BeaconBurstInputs in, unsigned rounds) {
  for (unsigned i = 0; i < rounds; ++i) {
    if (in.stop.is_cancelled()) co_return;
    if (i > 0 && !co_await pause(in.stop, in.round_gap)) co_return;
    const BeaconBytes beacon = in.beacons->build();
    const Bytes bytes = Bytes::copy_from(std::span<const uint8_t>(beacon));
    const std::vector<net::PeerAddr> targets = beacon_targets(*in.peers);
    for (const net::PeerAddr& to : targets) (void)co_await in.sender.send_to(to, bytes);
  }
}

BeaconDebounce::Outcome schedule_beacon_burst(const BeaconBurstInputs& in, uint8_t extra_rounds, uint64_t now_ns) {
  const BeaconDebounce::Outcome o = in.debounce->request(now_ns, extra_rounds);
  switch (o.decision) {
    case BeaconDebounce::Decision::now: (void)rt::spawn(in.ex, beacon_burst(in, o.rounds)); break;
    case BeaconDebounce::Decision::later: (void)rt::spawn(in.ex, delayed_beacon_burst(in, o.delay, o.rounds)); break;
    case BeaconDebounce::Decision::skip:
    case BeaconDebounce::Decision::disabled: break;
  }
  return o;
}

BeaconDebounce::Outcome schedule_beacon_burst(const BeaconBurstInputs& in, uint8_t extra_rounds) {
  return schedule_beacon_burst(in, extra_rounds, monotonic_nanos());
}

BeaconBurstInputs beacon_burst_inputs(const MeshNode& node) {
  const Liveness& live = *node.liveness();
  return BeaconBurstInputs{live.beacons,
                           live.beacon_debounce,
                           node.peers(),
                           node.transport()->sender(),
                           node.lifecycle()->scope().executor(),
                           node.lifecycle()->stop_token()};
}

BeaconDebounce::Outcome schedule_beacon_burst(const MeshNode& node, uint8_t extra_rounds) {
  return schedule_beacon_burst(beacon_burst_inputs(node), extra_rounds);
}

}  // namespace zor::mesh
