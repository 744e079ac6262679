// Reflexive-address probes and the NAT classification sweep, as free
// coroutines over the traversal context (no node reference).
//
//   probe_reflex    one empty kind-0x0D00 event to a directly reached peer,
//                   then up to the reflex probe timeout for its 19-byte
//                   answer. A newer probe to the same peer replaces this
//                   one's waiter (this one then fails at once). Failures:
//                   "peer-not-reachable" (unknown, or reached through a
//                   relay or route: nothing is sent), "transport: {}" (the
//                   send failed), "reflex-timeout".
//   reclassify_nat  one sweep at a time (an atomic flag, cleared however
//                   the sweep ends); nothing with an override installed or
//                   fewer than 2 peers; otherwise one probe per peer, all
//                   bounded by the sweep timeout (expired: nothing
//                   applied); the answers classified against the socket's
//                   bound address and applied under the traversal lock.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/socket_addr.h"
#include "mesh/connect/nat_class.h"
#include "rt/task.h"

namespace zor::mesh {

struct TraversalContext;

rt::Task<Result<SocketAddr, TraversalError>> probe_reflex(std::shared_ptr<const TraversalContext> ctx, uint64_t peer);

// True when the sweep ran to its end (whether or not it changed anything).
rt::Task<bool> reclassify_nat(std::shared_ptr<const TraversalContext> ctx, SocketAddr bound);

}  // namespace zor::mesh
