// ProximityGraph: what this node knows of the mesh beyond its sessions.
//
// The graph learns from proximity announcements (the 72-byte beacons every
// node floods to its peers with a hop budget, and the synthetic announcement
// of a new neighbour made after a handshake). Three tables, each a sharded
// map whose shard locks are held only for one lookup, insert or walk step:
//
//   seen   (origin, sequence) -> instant recorded      duplicate suppression
//   nodes  origin             -> ProximityNode         hops, next hop, state
//   edges  (from, to)         -> ProximityEdge         smoothed one-way delay
//
// plus a measurement table (peer, source) -> round-trip time, read by
// `RttLookup`. Vertices and edges are named by graph ids: a node id as 8
// little-endian bytes followed by 24 zero bytes (the beacon's origin block).
//
// The graph never reads a clock: every operation that needs time takes a
// `GraphNow` (monotonic nanoseconds and wall-clock microseconds since 1970,
// 0 before it). Instant arithmetic saturates; an instant after `now` counts
// as no time elapsed.
//
// Bounds: `seen_count`, `node_count` and `edge_count` track the table sizes
// and gate inserts. A capacity check and the insert it allows are not one
// atomic step (concurrent intakes may overshoot a bound by the number of
// racing inserts); nothing in the graph depends on the bound being exact.
//
// No shard lock is ever held while another map is touched, and none is
// held when a call returns; answers are copies, never references into a
// table. Any thread may call any operation.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/sharded_map.h"
#include "mesh/session/beacon.h"
#include "net/peer_addr.h"

namespace zor::mesh {

// A vertex of the graph: the origin block of a node.
using GraphId = OriginBlock;

// The graph id of a node: `node_id` little-endian, then 24 zero bytes.
inline GraphId graph_id_for(uint64_t node_id) { return origin_block_for(node_id); }

// The instants an operation runs at, supplied by the caller.
struct GraphNow {
    uint64_t mono_ns = 0;  // monotonic nanoseconds
    uint64_t wall_us = 0;  // wall clock, microseconds since 1970 (0 before it)

    static GraphNow read();  // both clocks, now
};

// The graph's fixed settings. A node builds its graph with `for_node()`;
// tests shrink them.
struct ProximitySettings {
    // A node entry not refreshed by any announcement for this long is
    // removed by `sweep_expired`.
    Duration node_ttl = Duration::from_secs(30);
    // An edge not observed for this long is removed by `sweep_expired`.
    Duration edge_ttl = Duration::from_secs(10);
    // A seen record (which makes a repeat of its announcement a duplicate)
    // this old is removed by `sweep_expired`.
    Duration seen_ttl = Duration::from_secs(5);
    uint64_t max_nodes = 10000;
    uint64_t max_edges = 40000;
    uint64_t max_seen = 40000;
    // Announcements feed the edge table (intake step 7).
    bool learn_edges = true;
    // Learned announcements with budget left are handed back for re-flooding.
    bool forward_announcements = true;
    // Hop budget (ttl) of the announcements this node originates.
    uint8_t initial_ttl = 3;

    // The settings every node is built with, in construction order:
    // 30 s, 10 s, 5 s, 10000, 40000, 40000, true, true, 3.
    static ProximitySettings for_node() { return ProximitySettings{}; }
};

// One proximity announcement, as the graph takes it in. A beacon carries
// the same fields (see `announcement_from_beacon`).
struct ProximityAnnouncement {
    GraphId origin{};
    uint64_t sequence = 0;  // (origin, sequence) names the announcement
    uint64_t sent_at_us = 0;  // wall clock at the origin, microseconds since 1970
    // The origin's state: a 64-bit word and a capability summary, stored
    // with the node and replaced only by a higher `generation`.
    uint64_t state_word = 0;
    uint64_t summary = 0;
    uint32_t generation = 0;
    uint8_t ttl = 0;   // forwarding budget left
    uint8_t hops = 0;  // hops travelled so far
    std::array<uint8_t, 2> flags{};  // carried, stored as last received

    friend bool operator==(const ProximityAnnouncement&, const ProximityAnnouncement&) = default;
};

// A received beacon as an announcement: value A is the state word, value B
// the generation, the capability summary the summary, value C and the kind
// byte the two flag bytes.
ProximityAnnouncement announcement_from_beacon(const Beacon& b);

// The announcement a node feeds its own graph for a peer it has just
// finished a handshake with: sequence 0, ttl 1, everything else 0 but the
// send time. Its intake learns the peer at one hop; the forward it yields is
// meant to be ignored.
ProximityAnnouncement neighbour_announcement(uint64_t peer_node_id, uint64_t now_wall_us);

// What the graph knows of one node.
struct ProximityNode {
    uint64_t last_update_ns = 0;  // monotonic instant of the latest refresh
    uint8_t best_hops = 0;        // fewest hops over which it was heard (1 = neighbour)
    net::PeerAddr next_hop;       // the neighbour that brought the best announcement
    uint64_t age_us = 0;          // age of that announcement on arrival
    uint64_t highest_sequence = 0;
    uint64_t state_word = 0;
    uint64_t summary = 0;
    uint32_t generation = 0;
    std::array<uint8_t, 2> flags{};
};

struct ProximityEdge {
    uint64_t last_observed_ns = 0;  // monotonic
    uint64_t delay_ewma_us = 0;     // smoothed delay; 0 = never measured
    float weight = 1.0f;
};

enum class IntakeOutcome : uint8_t {
    about_self,        // the announcement is about this node: nothing happens
    duplicate,         // (origin, sequence) already seen: dropped
    over_capacity,     // seen set or node table full: dropped
    budget_exhausted,  // learned; ttl 0, so not forwarded
    forward,           // learned; `forward` holds the copy to re-flood
};

// The three things a caller does with an intake result.
enum class IntakeVerdict : uint8_t { ignore, learn, learn_and_forward };

struct AnnouncementIntake {
    IntakeOutcome outcome = IntakeOutcome::about_self;
    // For `forward`: the announcement with ttl one lower and hops one higher.
    std::optional<ProximityAnnouncement> forward;

    IntakeVerdict verdict() const;
};

struct ProximityCounters {
    uint64_t announcements_received = 0;
    uint64_t announcements_dropped = 0;
    uint64_t announcements_forwarded = 0;
    uint64_t nodes_added = 0;
    uint64_t seen_count = 0;
    uint64_t node_count = 0;
    uint64_t edge_count = 0;
};

struct ProximitySweep {
    size_t nodes = 0;
    size_t edges = 0;
    size_t seen = 0;
};

class ProximityGraph;

// rtt_lookup: node id in, the smallest round-trip time measured to it out.
// Holds the graph alive; callable from any thread.
class RttLookup {
public:
    RttLookup(std::shared_ptr<const ProximityGraph> graph, uint64_t own_node_id)
        : graph_(std::move(graph)), own_(own_node_id) {}
    // 0 for this node itself; nothing when no measurement names the node.
    std::optional<Duration> operator()(uint64_t node_id) const;

private:
    std::shared_ptr<const ProximityGraph> graph_;
    uint64_t own_;
};

class ProximityGraph {
public:
    // A directed edge (from, to) of the graph.
    using Link = std::pair<GraphId, GraphId>;
    using Path = std::vector<GraphId>;

    ProximityGraph(uint64_t local_node_id, ProximitySettings settings, size_t shard_count);
    ProximityGraph(uint64_t local_node_id, ProximitySettings settings);  // default sharding
    ProximityGraph(const ProximityGraph&) = delete;
    ProximityGraph& operator=(const ProximityGraph&) = delete;

    const GraphId& local_key() const { return local_key_; }
    uint64_t local_node_id() const { return local_node_id_; }
    const ProximitySettings& settings() const { return settings_; }

    // Takes in one announcement that arrived from the neighbour `from` (its
    // graph id) at `from_addr`. Learns the origin (or refreshes what is
    // known of it with `merge_beacon`), observes the edges the announcement
    // reveals, and says whether to re-flood it.
    AnnouncementIntake handle_announcement(const ProximityAnnouncement& ann, const GraphId& from,
                                           const net::PeerAddr& from_addr, GraphNow now);

    // Records a sighting of the edge (from, to). An existing edge is
    // refreshed and, for a non-zero sample, smoothed toward it by 1/8
    // (ewma + sample/8 - ewma/8, each term divided separately); a new edge
    // starts at the sample, unless the edge table is full.
    void observe_edge(const GraphId& from, const GraphId& to, uint64_t sample_us, uint64_t now_mono_ns);

    // Refreshes a known node from an announcement that came over
    // `from_addr`: the highest sequence is kept; the next hop, best hop
    // count and age are replaced when the announcement's hop count plus one
    // (saturating at 255) is not larger than the stored best (a tie
    // replaces); the flags are copied; the last update becomes now. The
    // state (word, summary, generation) is replaced only by a strictly
    // higher generation; returns true when it was, so that anything derived
    // from the old summary can be dropped.
    static bool merge_beacon(ProximityNode& entry, const ProximityAnnouncement& ann, const net::PeerAddr& from_addr,
                             GraphNow now);

    // The fewest-hops path from this node to `target` over directed edges,
    // both ends included, skipping the `avoid` edge. [local] for the local
    // node itself; nothing when no path exists. Works on a copy of the
    // edge table taken shard by shard; among equal-length paths any may be
    // returned.
    std::optional<Path> shortest_path(const GraphId& target, const std::optional<Link>& avoid = std::nullopt) const;

    // Estimated one-way latency to a node: 0 to itself; over a direct edge
    // in either direction the smaller measured delay, an unmeasured edge
    // counting as 50 ms; otherwise 50 ms per hop of the shortest path, and
    // 1 s when there is no path.
    Duration estimated_latency(uint64_t node_id) const;

    // Removes the edge (from, to); true when there was one.
    bool remove_link(const GraphId& from, const GraphId& to);

    // Records a round-trip time to `peer` measured by `source` (a session,
    // a channel log: whatever the caller measures with). A later
    // measurement of the same (peer, source) replaces the earlier one.
    void record_rtt(uint64_t peer_node_id, uint64_t source, uint64_t rtt_us);
    // The smallest round-trip time recorded for the node, in microseconds.
    std::optional<uint64_t> smallest_rtt_us(uint64_t node_id) const;
    // The rtt_lookup of a graph, capturing this node's id.
    static RttLookup rtt_lookup(std::shared_ptr<const ProximityGraph> graph);

    // Copies out.
    std::optional<ProximityNode> node(const GraphId& origin) const;
    std::optional<ProximityEdge> edge(const GraphId& from, const GraphId& to) const;
    ProximityCounters counters() const;

    // Removes what has outlived its lifetime at `now_mono_ns`: node
    // entries, edges and seen records last refreshed at least node_ttl,
    // edge_ttl and seen_ttl before it. A lifetime of Duration::max() keeps
    // everything of its table.
    ProximitySweep sweep_expired(uint64_t now_mono_ns);

private:
    struct SeenKey {
        GraphId origin{};
        uint64_t sequence = 0;
        friend bool operator==(const SeenKey&, const SeenKey&) = default;
    };
    struct MeasurementKey {
        GraphId peer{};
        uint64_t source = 0;
        friend bool operator==(const MeasurementKey&, const MeasurementKey&) = default;
    };
    struct GraphIdHash {
        size_t operator()(const GraphId& id) const noexcept;
    };
    struct LinkHash {
        size_t operator()(const Link& l) const noexcept;
    };
    struct SeenKeyHash {
        size_t operator()(const SeenKey& k) const noexcept;
    };
    struct MeasurementKeyHash {
        size_t operator()(const MeasurementKey& k) const noexcept;
    };

    bool record_seen(const SeenKey& key, uint64_t now_mono_ns);

    const uint64_t local_node_id_;
    const GraphId local_key_;
    const ProximitySettings settings_;

    ShardedMap<SeenKey, uint64_t, SeenKeyHash> seen_;  // -> monotonic instant recorded
    ShardedMap<GraphId, ProximityNode, GraphIdHash> nodes_;
    ShardedMap<Link, ProximityEdge, LinkHash> edges_;
    ShardedMap<MeasurementKey, uint64_t, MeasurementKeyHash> measurements_;  // -> rtt_us

    std::atomic<uint64_t> seen_count_{0};
    std::atomic<uint64_t> node_count_{0};
    std::atomic<uint64_t> edge_count_{0};
    std::atomic<uint64_t> announcements_received_{0};
    std::atomic<uint64_t> announcements_dropped_{0};
    std::atomic<uint64_t> announcements_forwarded_{0};
    std::atomic<uint64_t> nodes_added_{0};
};

}  // namespace zor::mesh
