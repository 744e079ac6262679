// The vocabulary of NAT traversal: the four NAT classes with their texts
// and announcement tags, the pair matrix (which path two classes allow),
// the classification of a set of reflexive observations, the initiator rule
// of the direct-path upgrade, the upgrade's deterministic jitter, the
// traversal counters and the traversal failure. Pure values and functions;
// no node state.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/socket_addr.h"

namespace zor::mesh {

enum class NatClass : uint8_t { Unknown = 0, Open = 1, Cone = 2, Symmetric = 3 };

// A stored class byte; 4 or more reads as Unknown.
NatClass nat_class_of(uint8_t byte) noexcept;
// "unknown", "open", "cone", "symmetric".
std::string_view nat_class_text(NatClass c) noexcept;
// "nat:unknown", "nat:open", "nat:cone", "nat:symmetric".
std::string_view nat_class_tag(NatClass c) noexcept;
// The class a tag names: byte-for-byte one of the four tags, else nothing.
std::optional<NatClass> nat_class_from_tag(std::string_view tag) noexcept;

// What a pair of classes allows (local row, peer column; symmetric).
enum class PairAction : uint8_t { Direct, Punch, Relay };
PairAction pair_action(NatClass local, NatClass peer) noexcept;
std::string_view pair_action_text(PairAction a) noexcept;  // "direct", "punch", "relay"

// One reflexive observation: a peer and the address it saw this node at.
struct NatObservation {
    uint64_t peer = 0;
    SocketAddr seen;
};
// The class a sweep derives from its observations (one per distinct peer,
// in peer order) and the socket's bound address: fewer than 2 Unknown; Open
// when the bound address is seen unchanged (a specific bound IP: same family,
// IP and port; an unspecified one: the bound port on any observation); Cone
// when every observation has the first one's port; else Symmetric.
NatClass classify_observations(const SocketAddr& bound, const std::vector<NatObservation>& observations) noexcept;

// Whether this node (`local`) rather than the peer makes the direct-path
// upgrade. Public means a reflexive address is known for the side. The
// smaller id initiates, except on a lopsided pair (exactly one side public):
// there the smaller id initiates only if the pair is blocked (its action is
// not direct), the larger only if it is not.
bool should_initiate_upgrade(uint64_t local_id, uint64_t peer_id, bool local_public, bool peer_public,
                             NatClass local_class, NatClass peer_class) noexcept;

// The deterministic jitter in [0, spread): SplitMix64's output steps on `x`
// without the final xor-shift, the top 24 bits scaled to the spread.
uint64_t upgrade_jitter_ns(uint64_t x, uint64_t spread_ns) noexcept;
// Seeds: the pair's, and the pair's after `failures` failures.
uint64_t upgrade_pair_seed(uint64_t peer_id, uint64_t local_id) noexcept;
uint64_t upgrade_failure_seed(uint64_t peer_id, uint64_t local_id, uint32_t failures) noexcept;
// The skip a blocked pair waits before it is looked at again: 30 s (punch)
// or 300 s (relay) less the pair's jitter (spread a quarter); nothing for a
// pair whose action is direct.
std::optional<uint64_t> upgrade_skip_ns(NatClass local, NatClass peer, uint64_t peer_id, uint64_t local_id) noexcept;
// The back-off after the `failures`-th consecutive failure (counted after
// the increment): 2^(min(failures, 5) + 1) s less the failure jitter (spread
// a quarter of it).
uint64_t upgrade_failure_backoff_ns(uint32_t failures, uint64_t peer_id, uint64_t local_id) noexcept;

// The traversal counters of a node: independent atomic increments, never
// reset; a snapshot is not a consistent cut.
struct TraversalStats {
    std::atomic<uint64_t> punches_attempted{0};
    std::atomic<uint64_t> punches_succeeded{0};
    std::atomic<uint64_t> relay_fallbacks{0};
    std::atomic<uint64_t> upgrades_attempted{0};
    std::atomic<uint64_t> upgrades_succeeded{0};
    std::atomic<uint64_t> upgrades_deferred_busy{0};
    std::atomic<uint64_t> punch_timeouts{0};
    std::atomic<uint64_t> punch_rejections{0};
    std::atomic<uint64_t> rendezvous_no_relay{0};

    static void bump(std::atomic<uint64_t>& c) noexcept { c.fetch_add(1, std::memory_order_relaxed); }
};

// Counters of what the traversal arms dropped or refused, by reason.
enum class TraversalDrop : uint8_t {
    ZeroSender,          // a packet from node id 0
    MalformedEvent,      // wrong length, type or family
    ProbeNotDirect,      // a reflexive probe over a relayed or routed session
    UnmatchedReply,      // a probe reply, introduction, refusal or ack nobody waits for
    RequestNoSession,    // a punch request from a node without a session
    IntroductionRefused, // an unsolicited introduction the target did not admit
    AckNotForwarded,     // an ack for another node not from its `from`, or no session for `to`
    StaleProbe,          // a "PH" datagram matching no pending punch
    kCount
};

struct TraversalCounters {
    std::array<std::atomic<uint64_t>, static_cast<size_t>(TraversalDrop::kCount)> drops{};
    std::atomic<uint64_t> probe_replies_sent{0};
    std::atomic<uint64_t> introductions_sent{0};
    std::atomic<uint64_t> rejects_sent{0};
    std::atomic<uint64_t> acks_sent{0};
    std::atomic<uint64_t> punch_probes_sent{0};
    std::atomic<uint64_t> punch_probes_matched{0};
    // Rendezvous messages sent again because no answer had come yet, and
    // repeats this node answered from its record instead of acting twice.
    std::atomic<uint64_t> repeats_sent{0};
    std::atomic<uint64_t> repeats_answered{0};
    void count(TraversalDrop d) noexcept { drops[static_cast<size_t>(d)].fetch_add(1, std::memory_order_relaxed); }
    uint64_t get(TraversalDrop d) const noexcept { return drops[static_cast<size_t>(d)].load(std::memory_order_relaxed); }
};

struct TraversalSnapshot {
    uint64_t punches_attempted = 0;
    uint64_t punches_succeeded = 0;
    uint64_t punches_failed = 0;  // attempted - succeeded, floored at 0
    uint64_t relay_fallbacks = 0;
    uint64_t punch_timeouts = 0;
    uint64_t punch_rejections = 0;
    uint64_t rendezvous_no_relay = 0;
    uint64_t upgrades_attempted = 0;
    uint64_t upgrades_succeeded = 0;
    uint64_t upgrades_deferred_busy = 0;
    bool port_mapping_active = false;
    std::optional<SocketAddr> port_mapping_external;
    uint64_t port_mapping_renewals = 0;
};
TraversalSnapshot snapshot(const TraversalStats& s) noexcept;

// The failure of a traversal operation, in the documented order.
enum class TraversalErrorKind : uint8_t {
    ReflexTimeout,
    PeerNotReachable,
    Transport,
    RendezvousNoRelay,
    RendezvousRejected,
    PunchFailed,
    PortMapUnavailable,
    Unsupported,
};
struct TraversalError {
    TraversalErrorKind kind = TraversalErrorKind::Unsupported;
    std::string text;  // Transport and RendezvousRejected only
    // "reflex-timeout", "peer-not-reachable", "transport: {}",
    // "rendezvous-no-relay", "rendezvous-rejected: {}", "punch-failed",
    // "port-map-unavailable", "unsupported".
    std::string display() const;
};

}  // namespace zor::mesh
