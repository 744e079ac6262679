// TraversalConfig: the NAT traversal settings of a node (a member of
// MeshNodeConfig). The rendezvous limits are node configuration; the three
// timeouts are fixed for a running node and shrunk only by tests.
#pragma once

#include <cstdint>

#include "base/duration.h"

namespace zor::mesh {

struct TraversalConfig {
    // Coordinator: at most this many punch requests per requester per
    // window (0 = unlimited).
    Duration rendezvous_window = Duration::from_secs(60);
    uint32_t max_rendezvous_requests = 16;
    // Target: at most this many introductions per coordinator per window
    // (0 = unlimited), and at most this many responder punches at once
    // (0 = unlimited).
    uint32_t max_punch_introductions = 16;
    uint64_t max_concurrent_punches = 32;
    // Added to the coordinator's wall clock to form the common fire time.
    Duration punch_lead_time = Duration::from_millis(200);

    // One reflexive probe; a whole classification sweep.
    Duration reflex_probe_timeout = Duration::from_secs(3);
    Duration sweep_timeout = Duration::from_secs(5);
    // Bounds each wait of a punch (the introduction, the acknowledgement),
    // the wait before the first probe and the probing itself.
    Duration punch_timeout = Duration::from_secs(5);
    // How often an unanswered rendezvous message (request, introduction,
    // acknowledgement) or handshake message is sent again, with the same
    // bytes, within the wait that bounds it (a routed handshake's message 1:
    // the first gap, the later ones doubling and each jittered by +-25 %).
    Duration repeat_interval = Duration::from_millis(200);
    // The direct-path upgrade's tick.
    Duration upgrade_tick = Duration::from_secs(1);
};

}  // namespace zor::mesh
