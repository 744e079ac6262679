// FailureDetector: which peers have gone silent.
//
// One entry per tracked peer. Every sign of life (a completed connect or
// accept, a verified heartbeat, an opened packet) is a `refresh`: the peer is
// healthy again at that instant and its address goes into the node's
// PeerAddressBook. Once per maintenance cycle `evaluate` measures each
// peer's silence in whole base intervals:
//
//   silence <= base_interval                 entry untouched
//   missed >= suspect_threshold (default 2)  suspected
//   missed >= failure_threshold (default 3)  failed, reported once
//
// so with the default 5 s base interval a peer is suspected from 10 s of
// silence and failed from 15 s. A failed peer leaves the failed state only
// through a refresh, which is reported as its recovery; evaluate never
// lowers it, so every failure report is followed by a recovery report before
// the next failure report of the same peer.
//
// Two counters number the transitions: `failure_seq` (starting at 1) numbers
// failures only; `generation` (starting at 1) numbers every entry into or
// out of the failed state, and the entry keeps the last one so that route
// repairs can tell a stale event from a current one (`generation_matches`).
//
// Instants are monotonic nanoseconds passed in by the caller (`now_ns`); the
// detector never reads a clock. All instant arithmetic saturates: a silence
// is 0 when the last sighting lies after `now`, and the largest instant
// (2^64 - 1) is an ordinary value.
//
// Handlers are called with no lock of the detector held, on the caller's
// thread, after the change that caused them is visible.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/duration.h"
#include "base/sharded_map.h"
#include "mesh/session/peer_address_book.h"
#include "net/peer_addr.h"

namespace zor::mesh {

enum class PeerState : uint8_t { healthy = 0, suspected = 1, failed = 2 };

struct FailureDetectorConfig {
  Duration base_interval = Duration::from_secs(5);  // the node's failure_detection_interval
  uint32_t failure_threshold = 3;
  uint32_t suspect_threshold = 2;
};

struct FailureEntry {
  uint64_t last_heard_ns = 0;  // monotonic
  uint64_t first_seen_ns = 0;  // monotonic
  uint64_t heartbeat_count = 0;
  uint64_t session_id = 0;  // the session of the latest refresh that named one
  std::array<uint8_t, 32> peer_identity{};
  uint32_t peer_detail = 0;
  uint64_t generation = 0;   // of the last entry into or out of the failed state; 0 before any
  uint64_t failure_seq = 0;  // of the last failure; 0 before any
  uint32_t missed_intervals = 0;
  PeerState state = PeerState::healthy;
};

// What the detector hands to its handlers: a failure (`recovered` false)
// or a recovery. `addr` is the peer's address in the address book when the
// event was made (absent when the book has none).
struct PeerHealthEvent {
  uint64_t node_id = 0;
  uint64_t session_id = 0;
  uint64_t generation = 0;
  uint64_t failure_seq = 0;  // the failure's number; for a recovery, that of the failure it ends
  std::optional<net::PeerAddr> addr;
  std::array<uint8_t, 32> peer_identity{};
  uint32_t peer_detail = 0;
  bool recovered = false;
};

using PeerHealthHandler = std::function<void(const PeerHealthEvent&)>;

struct PeerHealthHandlers {
  PeerHealthHandler on_failure;   // once per new failure, in the order found
  PeerHealthHandler on_recovery;  // once per refresh of a failed peer
};

class FailureDetector {
 public:
  FailureDetector(FailureDetectorConfig config, std::shared_ptr<PeerAddressBook> addresses,
                  PeerHealthHandlers handlers = {});
  FailureDetector(const FailureDetector&) = delete;
  FailureDetector& operator=(const FailureDetector&) = delete;

  // The peer was heard at `now_ns` from `addr`: last heard := now, missed := 0,
  // healthy, one more heartbeat, the session id when given, the address
  // recorded in the book. A new entry starts with generation 0. When the
  // peer was failed this is its recovery: the entry takes the next
  // generation, on_recovery is called and the event is returned.
  std::optional<PeerHealthEvent> refresh(uint64_t node_id, const net::PeerAddr& addr,
                                         std::optional<uint64_t> session_id, uint64_t now_ns);
  // Records who the peer is; false when the peer is not tracked.
  bool set_identity(uint64_t node_id, const std::array<uint8_t, 32>& identity, uint32_t detail);

  // One evaluation pass at `now_ns` (see the head of this file): every entry
  // under its shard's write lock, one shard at a time; then on_failure once
  // per new failure, in the order found, with no lock held. Returns the
  // failure events.
  std::vector<PeerHealthEvent> evaluate(uint64_t now_ns);

  // True exactly when the peer is tracked and its entry's generation is
  // `generation`.
  bool generation_matches(uint64_t node_id, uint64_t generation) const;

  // The node ids of the failed entries, ascending.
  std::vector<uint64_t> failed_peers() const;

  // Drops the peer's entry: only when it records `session_id`, or whatever
  // it records when `session_id` is 0. True when an entry was removed.
  bool forget(uint64_t node_id, uint64_t session_id);

  std::optional<FailureEntry> entry(uint64_t node_id) const { return entries_.get(node_id); }
  const FailureDetectorConfig& config() const noexcept { return config_; }
  const std::shared_ptr<PeerAddressBook>& addresses() const noexcept { return addresses_; }

  uint64_t tracked_count() const noexcept { return tracked_count_.load(); }
  uint64_t failures_total() const noexcept { return failures_total_.load(); }
  uint64_t recoveries_total() const noexcept { return recoveries_total_.load(); }
  uint64_t peers_added() const noexcept { return peers_added_.load(); }

 private:
  const FailureDetectorConfig config_;
  const uint64_t base_interval_ns_;  // as an integer divisor, at least 1; saturated
  const std::shared_ptr<PeerAddressBook> addresses_;
  const PeerHealthHandlers handlers_;
  ShardedMap<uint64_t, FailureEntry> entries_;
  std::atomic<uint64_t> tracked_count_{0};
  std::atomic<uint64_t> failures_total_{0};
  std::atomic<uint64_t> recoveries_total_{0};
  std::atomic<uint64_t> peers_added_{0};
  std::atomic<uint64_t> next_failure_seq_{1};
  std::atomic<uint64_t> next_generation_{1};
};

// The liveness limits a node derives once from its session timeout; both
// products saturate at Duration::max().
struct LivenessLimits {
  Duration sweep_ttl;            // 3 x session_timeout: presence and route freshness
  Duration eviction_idle_limit;  // 30 x session_timeout: a failed peer idle this long is evicted

  static LivenessLimits from_session_timeout(Duration session_timeout);
};

// The eviction decision for one maintenance cycle, separated from the
// removals so it can be judged on its own.
//
// A failed peer is evicted when its current session has been idle for
// longer than `idle_limit`: idle = now - last activity (0 when the activity
// is later than now), in wall-clock nanoseconds; the limit in nanoseconds
// saturates at 2^64 - 1, so Duration::max() never evicts. Peers without a
// session are skipped (their detector entries stay).
//
// The node then removes each chosen peer holding, in this order: the route
// state mutex, then the peer's eviction stripe (node id mod 64), and inside
// them only one table shard lock at a time; the peer-table entry goes only
// while it still holds `session_id`; its address leaves the address book
// only while it is still that session's (PeerAddressBook::forget_if); the
// stripe is released before the route update and the route mutex before
// the second routing update. Last, with none of those held,
// FailureDetector::forget(node_id, session_id).
struct SessionActivity {
  uint64_t session_id = 0;
  uint64_t last_activity_ns = 0;  // wall clock, nanoseconds since 1970
};

struct EvictionChoice {
  uint64_t node_id = 0;
  uint64_t session_id = 0;  // the session judged idle
  friend bool operator==(const EvictionChoice&, const EvictionChoice&) = default;
};

using SessionActivityLookup = std::function<std::optional<SessionActivity>(uint64_t node_id)>;

std::vector<EvictionChoice> choose_evictions(std::span<const uint64_t> failed_peers,
                                             const SessionActivityLookup& session_of, uint64_t now_wall_ns,
                                             Duration idle_limit);

}  // namespace zor::mesh
