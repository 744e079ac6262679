#include "mesh/route/proximity_graph.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "base/endian.h"
#include "base/hash.h"
#include "platform/cpu.h"

namespace zor::mesh {

namespace {

constexpr uint64_t kNanosPerSec = 1'000'000'000;
// An unmeasured link, and each hop of a multi-hop estimate.
constexpr Duration kHopLatency = Duration::from_millis(50);
constexpr Duration kUnreachableLatency = Duration::from_secs(1);

uint8_t hop_after(uint8_t hops) { return hops == UINT8_MAX ? UINT8_MAX : static_cast<uint8_t>(hops + 1); }

uint64_t elapsed_ns(uint64_t since, uint64_t now) { return now > since ? now - since : 0; }

// Age of an announcement on arrival; a sender clock ahead of ours gives 0.
uint64_t age_us(uint64_t sent_at_us, uint64_t now_wall_us) {
    return now_wall_us > sent_at_us ? now_wall_us - sent_at_us : 0;
}

// True when `ttl` has run out for a record refreshed at `stamp`.
bool outlived(uint64_t stamp, uint64_t now_ns, Duration ttl) {
    if (ttl == Duration::max()) return false;
    return elapsed_ns(stamp, now_ns) >= ttl.as_nanos_saturating();
}

}  // namespace

GraphNow GraphNow::read() { return GraphNow{monotonic_nanos(), wall_micros()}; }

ProximityAnnouncement announcement_from_beacon(const Beacon& b) {
    ProximityAnnouncement a;
    a.origin = b.origin;
    a.sequence = b.sequence;
    a.sent_at_us = b.timestamp_us;
    a.state_word = b.value_a;
    a.summary = b.capability_summary;
    a.generation = b.value_b;
    a.ttl = b.ttl;
    a.hops = b.hop_count;
    a.flags = {b.value_c, b.kind};
    return a;
}

ProximityAnnouncement neighbour_announcement(uint64_t peer_node_id, uint64_t now_wall_us) {
    ProximityAnnouncement a;
    a.origin = graph_id_for(peer_node_id);
    a.sent_at_us = now_wall_us;
    a.ttl = 1;
    return a;
}

IntakeVerdict AnnouncementIntake::verdict() const {
    switch (outcome) {
        case IntakeOutcome::budget_exhausted: return IntakeVerdict::learn;
        case IntakeOutcome::forward: return IntakeVerdict::learn_and_forward;
        case IntakeOutcome::about_self:
        case IntakeOutcome::duplicate:
        case IntakeOutcome::over_capacity: break;
    }
    return IntakeVerdict::ignore;
}

std::optional<Duration> RttLookup::operator()(uint64_t node_id) const {
    if (node_id == own_) return Duration::zero();
    auto us = graph_->smallest_rtt_us(node_id);
    if (!us) return std::nullopt;
    return Duration::from_micros(*us);
}

size_t ProximityGraph::GraphIdHash::operator()(const GraphId& id) const noexcept {
    return static_cast<size_t>(xxh3_64(id));
}
size_t ProximityGraph::LinkHash::operator()(const Link& l) const noexcept {
    std::array<uint8_t, 64> b;
    std::copy(l.first.begin(), l.first.end(), b.begin());
    std::copy(l.second.begin(), l.second.end(), b.begin() + 32);
    return static_cast<size_t>(xxh3_64(b));
}
size_t ProximityGraph::SeenKeyHash::operator()(const SeenKey& k) const noexcept {
    std::array<uint8_t, 40> b;
    std::copy(k.origin.begin(), k.origin.end(), b.begin());
    store_le(b.data() + 32, k.sequence);
    return static_cast<size_t>(xxh3_64(b));
}
size_t ProximityGraph::MeasurementKeyHash::operator()(const MeasurementKey& k) const noexcept {
    std::array<uint8_t, 40> b;
    std::copy(k.peer.begin(), k.peer.end(), b.begin());
    store_le(b.data() + 32, k.source);
    return static_cast<size_t>(xxh3_64(b));
}

ProximityGraph::ProximityGraph(uint64_t local_node_id, ProximitySettings settings, size_t shard_count)
    : local_node_id_(local_node_id),
      local_key_(graph_id_for(local_node_id)),
      settings_(settings),
      seen_(shard_count),
      nodes_(shard_count),
      edges_(shard_count),
      measurements_(shard_count) {}

ProximityGraph::ProximityGraph(uint64_t local_node_id, ProximitySettings settings)
    : ProximityGraph(local_node_id, settings, platform::default_shard_count()) {}

bool ProximityGraph::record_seen(const SeenKey& key, uint64_t now_mono_ns) {
    return seen_.entry(key, [&](auto& e) {
        const bool fresh = !e.occupied();
        e.insert(now_mono_ns);
        return fresh;
    });
}

AnnouncementIntake ProximityGraph::handle_announcement(const ProximityAnnouncement& ann, const GraphId& from,
                                                       const net::PeerAddr& from_addr, GraphNow now) {
    announcements_received_.fetch_add(1, std::memory_order_relaxed);
    if (ann.origin == local_key_) return {IntakeOutcome::about_self, std::nullopt};

    const SeenKey key{ann.origin, ann.sequence};
    if (seen_.contains(key)) {
        announcements_dropped_.fetch_add(1, std::memory_order_relaxed);
        return {IntakeOutcome::duplicate, std::nullopt};
    }

    // A known origin may fill the seen set; a new one only three quarters of
    // it, so a flood of new origins cannot starve the refreshes of known ones.
    const uint64_t seen_limit = nodes_.contains(ann.origin)
                                    ? settings_.max_seen
                                    : std::max<uint64_t>(1, settings_.max_seen - settings_.max_seen / 4);
    if (seen_count_.load(std::memory_order_relaxed) >= seen_limit) {
        announcements_dropped_.fetch_add(1, std::memory_order_relaxed);
        return {IntakeOutcome::over_capacity, std::nullopt};
    }
    if (record_seen(key, now.mono_ns)) seen_count_.fetch_add(1, std::memory_order_relaxed);

    const bool learned = nodes_.entry(ann.origin, [&](auto& e) {
        if (e.occupied()) {
            merge_beacon(e.get(), ann, from_addr, now);
            return true;
        }
        if (node_count_.load(std::memory_order_relaxed) >= settings_.max_nodes) return false;
        ProximityNode n;
        n.last_update_ns = now.mono_ns;
        n.best_hops = hop_after(ann.hops);
        n.next_hop = from_addr;
        n.age_us = age_us(ann.sent_at_us, now.wall_us);
        n.highest_sequence = ann.sequence;
        n.state_word = ann.state_word;
        n.summary = ann.summary;
        n.generation = ann.generation;
        n.flags = ann.flags;
        e.insert(std::move(n));
        node_count_.fetch_add(1, std::memory_order_relaxed);
        nodes_added_.fetch_add(1, std::memory_order_relaxed);
        return true;
    });
    if (!learned) {
        announcements_dropped_.fetch_add(1, std::memory_order_relaxed);
        return {IntakeOutcome::over_capacity, std::nullopt};
    }

    if (settings_.learn_edges) {
        // The link to the neighbour is refreshed at most once a second.
        const auto last = edges_.read(Link{local_key_, from}, [](const ProximityEdge& e) { return e.last_observed_ns; });
        if (!last || elapsed_ns(*last, now.mono_ns) >= kNanosPerSec) observe_edge(local_key_, from, 0, now.mono_ns);
        if (from != ann.origin) observe_edge(from, ann.origin, age_us(ann.sent_at_us, now.wall_us), now.mono_ns);
    }

    if (ann.ttl == 0 || !settings_.forward_announcements) return {IntakeOutcome::budget_exhausted, std::nullopt};
    ProximityAnnouncement fwd = ann;
    fwd.ttl = static_cast<uint8_t>(ann.ttl - 1);
    fwd.hops = hop_after(ann.hops);
    announcements_forwarded_.fetch_add(1, std::memory_order_relaxed);
    return {IntakeOutcome::forward, fwd};
}

void ProximityGraph::observe_edge(const GraphId& from, const GraphId& to, uint64_t sample_us, uint64_t now_mono_ns) {
    edges_.entry(Link{from, to}, [&](auto& e) {
        if (e.occupied()) {
            ProximityEdge& edge = e.get();
            edge.last_observed_ns = now_mono_ns;
            if (sample_us != 0) edge.delay_ewma_us = edge.delay_ewma_us + sample_us / 8 - edge.delay_ewma_us / 8;
            return;
        }
        if (edge_count_.load(std::memory_order_relaxed) >= settings_.max_edges) return;
        e.insert(ProximityEdge{now_mono_ns, sample_us, 1.0f});
        edge_count_.fetch_add(1, std::memory_order_relaxed);
    });
}

bool ProximityGraph::merge_beacon(ProximityNode& entry, const ProximityAnnouncement& ann,
                                  const net::PeerAddr& from_addr, GraphNow now) {
    const uint8_t hops = hop_after(ann.hops);
    entry.highest_sequence = std::max(entry.highest_sequence, ann.sequence);
    if (hops <= entry.best_hops) {
        entry.next_hop = from_addr;
        entry.best_hops = hops;
        entry.age_us = age_us(ann.sent_at_us, now.wall_us);
    }
    entry.flags = ann.flags;
    entry.last_update_ns = now.mono_ns;
    if (ann.generation <= entry.generation) return false;
    entry.generation = ann.generation;
    entry.state_word = ann.state_word;
    entry.summary = ann.summary;
    return true;
}

std::optional<ProximityGraph::Path> ProximityGraph::shortest_path(const GraphId& target,
                                                                  const std::optional<Link>& avoid) const {
    if (target == local_key_) return Path{local_key_};

    std::unordered_map<GraphId, std::vector<GraphId>, GraphIdHash> adjacency;
    edges_.for_each([&](const Link& link, const ProximityEdge&) {
        if (avoid && link == *avoid) return;
        adjacency[link.first].push_back(link.second);
    });

    // Breadth first; a vertex is marked when queued, so each is queued once
    // and the first path found has the fewest edges.
    std::unordered_set<GraphId, GraphIdHash> visited{local_key_};
    std::unordered_map<GraphId, GraphId, GraphIdHash> parent;
    std::deque<GraphId> queue{local_key_};
    while (!queue.empty()) {
        const GraphId current = queue.front();
        queue.pop_front();
        if (current == target) {
            Path path{target};
            while (path.back() != local_key_) {
                auto it = parent.find(path.back());
                if (it == parent.end()) return std::nullopt;
                path.push_back(it->second);
            }
            std::reverse(path.begin(), path.end());
            return path;
        }
        auto adj = adjacency.find(current);
        if (adj == adjacency.end()) continue;
        for (const GraphId& next : adj->second) {
            if (!visited.insert(next).second) continue;
            parent[next] = current;
            queue.push_back(next);
        }
    }
    return std::nullopt;
}

Duration ProximityGraph::estimated_latency(uint64_t node_id) const {
    const GraphId target = graph_id_for(node_id);
    if (target == local_key_) return Duration::zero();
    auto latency_of = [](const ProximityEdge& e) { return e.delay_ewma_us; };
    const auto forward = edges_.read(Link{local_key_, target}, latency_of);
    const auto reverse = edges_.read(Link{target, local_key_}, latency_of);
    auto measured = [](uint64_t us) { return us == 0 ? kHopLatency : Duration::from_micros(us); };
    if (reverse) {
        if (!forward || *forward == 0) return measured(*reverse);
        if (*reverse != 0 && *reverse < *forward) return Duration::from_micros(*reverse);
        return Duration::from_micros(*forward);
    }
    if (forward) return measured(*forward);
    auto path = shortest_path(target);
    if (path && path->size() >= 2) return kHopLatency.saturating_mul(path->size() - 1);
    return kUnreachableLatency;
}

bool ProximityGraph::remove_link(const GraphId& from, const GraphId& to) {
    if (!edges_.remove(Link{from, to})) return false;
    edge_count_.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

void ProximityGraph::record_rtt(uint64_t peer_node_id, uint64_t source, uint64_t rtt_us) {
    measurements_.insert(MeasurementKey{graph_id_for(peer_node_id), source}, rtt_us);
}

std::optional<uint64_t> ProximityGraph::smallest_rtt_us(uint64_t node_id) const {
    const GraphId peer = graph_id_for(node_id);
    std::optional<uint64_t> best;
    measurements_.for_each([&](const MeasurementKey& k, uint64_t rtt) {
        if (k.peer == peer && (!best || rtt < *best)) best = rtt;
    });
    return best;
}

RttLookup ProximityGraph::rtt_lookup(std::shared_ptr<const ProximityGraph> graph) {
    const uint64_t own = graph->local_node_id();
    return RttLookup(std::move(graph), own);
}

std::optional<ProximityNode> ProximityGraph::node(const GraphId& origin) const { return nodes_.get(origin); }

std::optional<ProximityEdge> ProximityGraph::edge(const GraphId& from, const GraphId& to) const {
    return edges_.get(Link{from, to});
}

ProximityCounters ProximityGraph::counters() const {
    const auto r = std::memory_order_relaxed;
    return ProximityCounters{announcements_received_.load(r), announcements_dropped_.load(r),
                             announcements_forwarded_.load(r), nodes_added_.load(r),
                             seen_count_.load(r),             node_count_.load(r),
                             edge_count_.load(r)};
}

ProximitySweep ProximityGraph::sweep_expired(uint64_t now_mono_ns) {
    ProximitySweep out;
    nodes_.retain([&](const GraphId&, const ProximityNode& n) {
        if (!outlived(n.last_update_ns, now_mono_ns, settings_.node_ttl)) return true;
        ++out.nodes;
        return false;
    });
    edges_.retain([&](const Link&, const ProximityEdge& e) {
        if (!outlived(e.last_observed_ns, now_mono_ns, settings_.edge_ttl)) return true;
        ++out.edges;
        return false;
    });
    seen_.retain([&](const SeenKey&, uint64_t stamp) {
        if (!outlived(stamp, now_mono_ns, settings_.seen_ttl)) return true;
        ++out.seen;
        return false;
    });
    node_count_.fetch_sub(out.nodes, std::memory_order_relaxed);
    edge_count_.fetch_sub(out.edges, std::memory_order_relaxed);
    seen_count_.fetch_sub(out.seen, std::memory_order_relaxed);
    return out;
}

}  // namespace zor::mesh
