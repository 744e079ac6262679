// Small operations of the inbound dispatch: splitting a data packet's event
// batch, naming a datagram's sender, and the table tests over peers and
// their paths.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "mesh/peer_table.h"
#include "mesh/session/failure_detector.h"
#include "net/peer_addr.h"

namespace zor::mesh {

// The events of a batch: each a 32-bit little-endian length and that many
// bytes, at most `count` of them. A truncated length or event ends the
// batch, keeping the events before it; bytes after the last event are
// ignored. Events are slices of `body` (no copy); nothing is reserved by
// more than the body can hold.
std::vector<Bytes> split_event_batch(const Bytes& body, uint16_t count);

// Remembers one datagram's sender once it was looked up.
struct SenderCache {
    bool looked_up = false;
    std::optional<uint64_t> node_id;
};

// The node that sent a datagram of session `session_id` from `source`: the
// node the path index names for the source when its session is that one,
// otherwise the first peer whose session is that one (a peer that moved).
// Cached: a second call with the same cache returns the first answer.
std::optional<uint64_t> identify_sender(const net::PeerAddr& source, uint64_t session_id, const PeerTable& peers,
                                        SenderCache& cache);

// Whether the peer has a session, the session's path maps back to the peer
// in the path index, and the peer is neither suspected nor failed (`state`:
// its state in the failure detector, absent when it is not tracked).
bool peer_is_where_its_session_says(uint64_t node_id, const PeerTable& peers, std::optional<PeerState> state);

// Whether moving the peer from `old_path` to `new_path` is acceptable: the
// paths differ, the new one maps to this peer, and the peer is neither
// suspected nor failed.
bool path_change_acceptable(uint64_t node_id, const net::PeerAddr& old_path, const net::PeerAddr& new_path,
                            const PeerTable& peers, std::optional<PeerState> state);

// Whether two optional paths differ (two absent paths do not).
bool optional_paths_differ(const std::optional<net::PeerAddr>& a, const std::optional<net::PeerAddr>& b);

}  // namespace zor::mesh
