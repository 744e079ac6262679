#include "mesh/dispatch/sender.h"

#include <algorithm>

#include "net/peer_session.h"

namespace zor::mesh {
namespace {

constexpr size_t kLengthLen = 4;

uint32_t load_u32_le(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

bool unsettled(std::optional<PeerState> s) { return s == PeerState::suspected || s == PeerState::failed; }

}  // namespace

std::vector<Bytes> split_event_batch(const Bytes& body, uint16_t count) {
    std::vector<Bytes> out;
    out.reserve(std::min<size_t>(body.size() / kLengthLen, count));
    size_t at = 0;
    while (out.size() < count && body.size() - at >= kLengthLen) {
        const size_t len = load_u32_le(body.data() + at);
        at += kLengthLen;
        if (body.size() - at < len) break;
        out.push_back(body.slice(at, len));
        at += len;
    }
    return out;
}

std::optional<uint64_t> identify_sender(const net::PeerAddr& source, uint64_t session_id, const PeerTable& peers,
                                        SenderCache& cache) {
    if (cache.looked_up) return cache.node_id;
    auto has_session = [&](const SessionEntry& e) { return e.session && e.session->session_id() == session_id; };
    std::optional<uint64_t> found;
    if (auto node = peers.node_at(source)) {
        if (peers.sessions.read(*node, has_session).value_or(false)) found = *node;
    }
    if (!found) {
        peers.sessions.for_each([&](const uint64_t& node, const SessionEntry& e) {
            if (!found && has_session(e)) found = node;
        });
    }
    cache.looked_up = true;
    cache.node_id = found;
    return found;
}

bool peer_is_where_its_session_says(uint64_t node_id, const PeerTable& peers, std::optional<PeerState> state) {
    auto entry = peers.entry(node_id);
    if (!entry || !entry->session) return false;
    if (peers.node_at(entry->addr) != node_id) return false;
    return !unsettled(state);
}

bool path_change_acceptable(uint64_t node_id, const net::PeerAddr& old_path, const net::PeerAddr& new_path,
                            const PeerTable& peers, std::optional<PeerState> state) {
    if (old_path == new_path) return false;
    if (peers.node_at(new_path) != node_id) return false;
    return !unsettled(state);
}

bool optional_paths_differ(const std::optional<net::PeerAddr>& a, const std::optional<net::PeerAddr>& b) {
    if (!a && !b) return false;
    if (!a || !b) return true;
    return !(*a == *b);
}

}  // namespace zor::mesh
