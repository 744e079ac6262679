#pragma once
// MeshNodeConfig: the one record that parameterises a mesh node. An entry
// layer makes it with MeshNodeConfig::make (the two mandatory values, every
// other field at its default), overwrites what its caller supplied and hands
// it to node construction, which keeps it unchanged for the node's life.
//
// Units: every Duration is seconds plus nanoseconds; sizes and counts are
// u64 unless the type says otherwise. Duration::max() ("the largest
// duration") switches off what it paces where a field says so.
//
// The record holds the node's Noise static secret (when the host gave one)
// in a self-wiping type: it is overwritten with zeros when the record, or
// any copy of it, is released, and never appears in a debug form.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/socket_addr.h"
#include "channel/name.h"
#include "crypto/secret.h"
#include "bus/adapter.h"
#include "mesh/connect/traversal_config.h"
#include "mesh/subnet/authority_config.h"
#include "mesh/subnet/subnet_id.h"
#include "mesh/timings.h"
#include "wire/handshake_pacer.h"

namespace zor::identity {
class SubnetPolicy;
}  // namespace zor::identity

namespace zor::net {
class UdpTransport;
}  // namespace zor::net

namespace zor::mesh {

// The subnet assignment policy (rules of tag prefix, level and values).
using identity::SubnetPolicy;

// Where a named export points: the issuing authority, the subnet path and
// the topology epoch the binding was made in.
struct SubnetExportBinding {
    SubnetAuthorityId authority{};
    SubnetId path;
    std::uint32_t topology_epoch = 0;

    friend bool operator==(const SubnetExportBinding&, const SubnetExportBinding&) = default;
};

// A named subnet export. `access` is the export's access value as the entry
// layers encode it.
struct SubnetExportConfig {
    std::string name;
    SubnetExportBinding binding;
    std::uint8_t access = 0;

    friend bool operator==(const SubnetExportConfig&, const SubnetExportConfig&) = default;
};

// Bounds of the organisation admission replay cache. The external pool is
// max_entries - owner_reserved_entries.
struct AdmissionReplayConfig {
    std::uint64_t max_entries = 65536;
    std::uint64_t max_entries_per_caller = 4096;
    std::uint64_t owner_reserved_entries = 16384;
    std::uint64_t max_entries_per_external_org = 4096;
};

// Settings of the admission rate limiter: an entry cap and two per-caller
// limits, all non-zero. The limiter (serving side of admission) gives the
// two per-caller limits their exact use.
struct AdmissionRateLimitConfig {
    std::uint64_t max_entries = 4096;
    std::uint32_t per_caller_limit = 64;
    std::uint32_t per_caller_burst = 8;
};

// Bounds on what received capability announcements may hold in the node's
// tables (the capability fold, the accepted-copy table, the relayed copies
// and the replay to new peers). An origin is "relayed" when it is known only
// through other peers' copies (hop count above 0) and neither holds a session
// with this node nor announced itself to it directly; directly connected
// peers and the node itself are never charged nor evicted.
struct AnnouncementBounds {
    // The longest lifetime honoured, whatever ttl_secs an announcement
    // carries: entries live min(ttl_secs, ceiling) from their local receipt.
    // The signed value itself is kept and relayed as received. >= 1 s.
    Duration ttl_ceiling = Duration::from_secs(3600);
    // How far an origin's clock may run behind this node's: an announcement
    // whose timestamp_ns + honoured TTL lies more than this in the past is
    // refused as stale (a replay of an expired copy).
    Duration clock_skew = Duration::from_secs(120);
    // Relayed origins one sending peer may introduce; a copy of a further new
    // origin from that peer is refused. > 0.
    std::uint64_t relayed_origins_per_peer = 256;
    // Relayed origins held in all; at the cap the farthest (hop count), then
    // oldest, relayed origin is evicted for a copy no farther than it, else
    // the copy is refused. >= relayed_origins_per_peer.
    std::uint64_t relayed_origins_total = 4096;
    // Capability entries one origin may hold in the fold (its announcement
    // and its signed records' entry ids together); a record of a further
    // entry id is refused, counted. > 0.
    std::uint64_t entries_per_origin = 1024;
};

struct MeshNodeConfig {
    // ---- set by the entry layers ----
    SocketAddr bind_addr;               // the node's one UDP socket
    crypto::Key32 psk;                  // pre-shared key of the Noise handshake
    Duration heartbeat_interval = Duration::from_secs(5);
    Duration session_timeout = Duration::from_secs(30);  // the router also gets 3x this
    std::uint16_t num_shards = 4;       // inbound event lands on stream_id % num_shards
    // Events one inbound shard queue holds; > 0. A full queue refuses a
    // reliable packet unacknowledged (its sender retransmits) and drops an
    // unreliable one, counted.
    std::uint64_t shard_queue_capacity = 65536;
    Duration capability_gc_interval = Duration::from_secs(60);
    bool require_signed_capabilities = true;
    SubnetId subnet;                    // the node's own subnet (0 = global)
    std::optional<SubnetId> subnet_attachment;
    std::shared_ptr<const SubnetPolicy> subnet_policy;  // absent when null
    std::vector<SubnetAuthorityConfig> subnet_authorities;  // authorities whose subnet facts it accepts
    std::uint32_t subnet_topology_epoch = 0;  // the current topology epoch grants must name
    std::vector<SubnetExportConfig> subnet_exports;
    std::optional<channel::ChannelName> subnet_control_channel;
    // Fixed reflexive (public) address: the node starts with it, the
    // override marked active and its NAT class open.
    std::optional<SocketAddr> reflex_override;
    bool auto_direct_upgrade = true;
    bool identity_from_seed = false;    // the entity identity is persistent

    // ---- kept at their defaults by the entry layers ----
    std::optional<std::filesystem::path> node_authority_dir;  // adopted authority, opened at construction
    bool emit_owner_cert = false;       // needs node_authority_dir
    std::optional<std::filesystem::path> subnet_floor_store_dir;  // opened and replayed at construction
    // The node's Noise static secret; absent: a fresh keypair is generated.
    std::optional<crypto::Key32> static_secret_key;
    Duration handshake_timeout = Duration::from_secs(5);  // one handshake attempt
    std::uint64_t handshake_retries = 3;                  // attempts of connect and accept
    // The pacing of inbound handshake datagrams before any Noise work (per
    // source, over-burst and total admissions per window, tracked sources).
    wire::HandshakePacerConfig handshake_pacing;
    std::uint64_t socket_recv_buffer = 262144;            // bytes
    std::uint64_t socket_send_buffer = 262144;            // bytes
    std::uint64_t stream_inbox_capacity = 1024;           // per stream, and the router's inbox; > 0
    AdmissionReplayConfig admission_replay;
    AdmissionRateLimitConfig admission_rate_limit;
    bool announce_noise_pubkey = false;
    bool announce_stream_ack_ranges = true;  // announcements carry "zor.reliable.stream_ack_ranges@1"
    AnnouncementBounds announcement_bounds;

    // ---- handed unchanged to components construction builds ----
    std::uint64_t router_queue_setting = 16;  // passed to the router with stream_inbox_capacity
    bool sensing_enabled = false;
    std::optional<std::uint64_t> sensing_limit;  // sensing delivery table limit
    Duration sensing_window = Duration::from_millis(50);  // zero counts as 50 ms
    Duration window_ceiling = Duration::from_secs(30);    // see effective_sensing_window
    // Minimum interval between two beacon bursts; Duration::max(): never.
    Duration beacon_burst_interval = Duration::from_millis(250);
    std::uint64_t sensing_table_capacity = 512;
    std::optional<std::array<std::uint8_t, 32>> sensing_key;  // absent: the node's entity id
    // The epoch this node's attestations carry; with sensing_enabled, its
    // presence makes the node an origin (it gets an emission scheduler).
    std::optional<std::uint64_t> sensing_epoch;
    // Bounds the interval of inbound sensing interests, caps their lease and
    // is the lease of the node's own re-subscriptions.
    Duration sensing_lease = Duration::from_secs(30);
    // A failed peer's sensing: the streams whose origin was reached through
    // it are marked broken and its subscriptions forgotten at the failure
    // (not only at eviction); a recovery signals continuity watchers.
    bool peer_loss_continuity = false;
    // An explicit sensing fleet root; an authority whose organisation's
    // sensing commitment equals it is never installed.
    std::optional<std::array<std::uint8_t, 32>> sensing_owner_root;
    // How many origins a registration selects: primaries for the default
    // cardinality (and the least a counted one gets), standbys behind them,
    // the most a counted cardinality gets, the most candidates "all" takes.
    std::uint64_t sensing_default_targets = 1;
    std::uint64_t sensing_standby_targets = 1;
    std::uint64_t sensing_max_targets = 8;
    std::uint64_t sensing_max_all_targets = 64;

    // ---- tuning read by loops, handlers and paths ----
    Duration stream_idle_timeout = Duration::from_secs(300);  // heartbeat sweep drops idler streams
    std::uint64_t max_streams_per_session = 4096;             // sweep drops least recent above this
    // Periodic re-announcement; zero counts as 1 s, Duration::max(): off.
    Duration reannounce_interval = Duration::from_secs(150);
    Duration min_reannounce_interval = Duration::from_secs(10);  // lower bound in the lifetime
    Duration reannounce_debounce = Duration::from_millis(100);  // Duration::max(): change loop off
    // Subscriber delegation-chain re-verification; zero counts as 1 s,
    // Duration::max(): off.
    Duration chain_recheck_interval = Duration::from_secs(30);
    std::uint64_t session_queue_capacity = 64;  // every PeerSession's queue; > 0
    Duration membership_ack_timeout = Duration::from_secs(5);  // split over the attempts
    std::uint32_t membership_attempts = 3;                      // 0 counts as 1
    Duration identity_proof_timeout = Duration::from_secs(2);  // attempts paced from a quarter of it
    std::uint32_t identity_proof_attempts = 3;                  // 0 counts as 1
    std::uint64_t max_subscriptions_per_peer = 1024;
    std::uint32_t continuity_grace_intervals = 3;  // a touched entry lives interval x this
    std::uint16_t peer_backoff_limit = 16;         // kPeerBackoffOff switches the test off
    bool silent_permissive_subscriptions = false;
    std::uint8_t default_visibility = 3;  // 0 subnet-local, 1 parent-visible, 2 exported, 3 global

    // ---- read only by the receive loop and the connect paths ----
    // The peer backoff's observation window and block time, handed to the
    // receive loop beside peer_backoff_limit.
    Duration peer_backoff_window = Duration::from_secs(60);
    Duration peer_backoff_block = Duration::from_secs(30);
    // Copied into every new PeerSession when its session is registered.
    bool new_session_flag = false;
    // Handle the 16-byte entries of the inbound message kind that name a
    // third node.
    bool handle_third_node_entries = true;

    // The fixed durations of the node; changed only by tests.
    MeshTimings timings;
    // NAT traversal: rendezvous limits and the traversal timeouts.
    TraversalConfig traversal;

    // ---- C++ only (no entry layer sets it) ----
    // A ready transport for the node's peer traffic (a socket bound inside
    // another network namespace, a simulated network's port). When set,
    // construction uses it instead of binding `bind_addr`, whose value is
    // then unused; the transport's local address is the node's.
    std::shared_ptr<net::UdpTransport> transport;

    static constexpr std::uint16_t kPeerBackoffOff = 0xFFFF;

    // The record with every field but the two mandatory ones at its default.
    // `psk` is a copy that is wiped before returning.
    static MeshNodeConfig make(SocketAddr bind_addr, std::array<std::uint8_t, 32> psk);
};

// What validation hands to construction: the exports keyed by name in
// byte-wise order.
struct ValidatedExports {
    std::map<std::string, SubnetExportConfig> by_name;
};

// The record's own checks, in the order construction runs them: the export
// table, the subnet authority list, owner-certificate emission without an authority directory, the
// admission rate limit, the admission replay bounds, a zero stream inbox
// capacity, a zero session queue capacity, the announcement bounds. Every refusal is a Fatal
// bus::AdapterError; the first failing check decides.
Result<ValidatedExports, bus::AdapterError> validate(const MeshNodeConfig& config);

// The admission replay bounds alone: the detail text of the first bound
// that fails, nothing when all hold. Shared with the replay cache's own
// creation.
std::optional<std::string> replay_config_refusal(const AdmissionReplayConfig& c);

// ---- rules the record implies ----

// True for the largest duration, which switches off what it paces.
constexpr bool is_switched_off(Duration d) { return d == Duration::max(); }

// The period an interval loop runs at: nothing when the configured period
// switches the loop off, 1 s for a zero period, otherwise the period.
std::optional<Duration> loop_period(Duration configured);

// Lifetime carried by every re-announcement: 2 x max(interval, minimum),
// saturating, at least 1 s.
Duration reannounce_lifetime(Duration reannounce_interval, Duration min_reannounce_interval);
// The lifetime the periodic loop announces with.
Duration periodic_reannounce_lifetime(const MeshNodeConfig& c);
// The lifetime a change-triggered re-announcement carries: as the periodic
// one, or timings.reannounce_lifetime_while_periodic_off while the periodic
// loop is switched off.
Duration change_reannounce_lifetime(const MeshNodeConfig& c);

// The TTL an announcement is honoured with: min(ttl_secs, the ceiling in
// whole seconds).
std::uint32_t honoured_ttl_secs(std::uint32_t ttl_secs, Duration ceiling);

// An attempt count where 0 counts as 1.
constexpr std::uint32_t effective_attempts(std::uint32_t configured) { return configured == 0 ? 1 : configured; }

// Wait of each membership request attempt: the ack timeout split evenly
// over the attempts.
Duration membership_attempt_wait(const MeshNodeConfig& c);
// How long a refused subscription is remembered: twice the ack timeout.
Duration subscription_refusal_memory(const MeshNodeConfig& c);
// The pace of identity proof attempts: a quarter of the proof timeout.
Duration identity_proof_pacing(const MeshNodeConfig& c);

// Window of the sensing delivery table: sensing_window (zero counts as
// 50 ms), replaced by window_ceiling when that is non-zero and shorter.
Duration effective_sensing_window(const MeshNodeConfig& c);

// Whether the peer backoff deadline test is on for this limit.
constexpr bool peer_backoff_enabled(std::uint16_t limit) { return limit != MeshNodeConfig::kPeerBackoffOff; }

}  // namespace zor::mesh
