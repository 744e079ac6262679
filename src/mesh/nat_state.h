// NatState: one component of a mesh node. The node's NAT class, reflexive address and traversal state.
// A node holds it by shared pointer; tasks that work on it hold their own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/socket_addr.h"

namespace zor::mesh {

struct RoutedHandshakes;
class PendingPunches;
class TraversalJournal;

struct NatState {
    // The NAT lock: classification and the reflexive-address override
    // change the class and the published address together under it, and
    // an announcement build reads them together.
    std::mutex lock;
    uint8_t nat_class = 0;                       // 0 unknown, 1 open, 2 cone, 3 symmetric
    std::optional<SocketAddr> published_reflex;  // the override, or the last classification's
    std::optional<SocketAddr> observed_reflex;   // as peers last reported it

    // Routed handshakes in flight, the responder's pacing and replay memory
    // (connect/routed_handshake.h).
    std::shared_ptr<RoutedHandshakes> routed;
    // Punch probes awaited, by the address they must come from
    // (connect/pending_punches.h).
    std::shared_ptr<PendingPunches> punches;
    // The last traversal decisions (connect/traversal_journal.h).
    std::shared_ptr<TraversalJournal> journal;
};

}  // namespace zor::mesh
