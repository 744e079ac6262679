// StreamControl: the reliable-stream state a mesh node shares between its
// receive path (the stream receive gate and the control arms), its two
// control loops (acknowledgement flush, stream repair) and its stream send
// path. One per node, held by the Inbound component; tasks hold their own
// reference.
//
//   pending      the acknowledgements the gate recorded since the flush
//                loop's last pass: per (session id, stream id) the latest
//                received-byte count and the peer address it was recorded
//                at; `kick` wakes the flush loop, at most once per pass
//                (see PendingStreamAcks).
//   stats        the control traffic counters (control_stats.h).
//   ack ranges   whether a peer takes selective acknowledgements: answered
//                by `ack_range_lookup` (the capability announcements fill
//                it; until then no peer supports them) and cached 5 s per
//                peer.
//   counters     what the gate and the arms dropped, by reason.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/sharded_map.h"
#include "mesh/streams/control_stats.h"
#include "net/datagram_sender.h"
#include "net/peer_addr.h"
#include "rt/sync.h"

namespace zor::net {
class PeerSession;
}

namespace zor::mesh {
struct PeerTable;
class Lifecycle;
}  // namespace zor::mesh

namespace zor::mesh::streams {

struct PendingStreamAck {
  std::shared_ptr<net::PeerSession> session;
  uint64_t received_bytes = 0;
  net::PeerAddr addr;  // where the peer was when the packet was admitted
};

// (session id, stream id) -> the latest pending acknowledgement. The lock
// is held only for one insert or for the flush loop's swap.
//
// Waking the flush loop: the first record of a receive loop's batch
// (AckWake::AtBatchEnd) wakes at once, so credit returns without waiting for
// the rest of the batch; the batch's later records only mark a wake as due,
// given at the loop's end of batch (at most two wakes per batch of
// datagrams, not one per packet); a record made anywhere else (an
// application thread taking events) wakes at once. Either way a
// wake is given only when none is outstanding: `kick_given_` is set by the
// one who notifies and cleared by the flush loop (take_all) before it reads
// the table, both by exchange, so a record that finds a wake outstanding is
// always seen by the pass that wake starts (no lost wake-up), and records
// made while a wake is outstanding cost no further one.
enum class AckWake : uint8_t { Now, AtBatchEnd };

class PendingStreamAcks {
 public:
  using Key = std::pair<uint64_t, uint64_t>;
  void record(uint64_t session_id, uint64_t stream_id, PendingStreamAck ack, AckWake wake = AckWake::Now);
  // A receive loop's batch of datagrams ended: gives the wake its records
  // deferred, if any.
  void end_receive_batch();
  // Everything pending, leaving the table empty; ordered by key, so the
  // entries of one session are adjacent. The flush loop's read: it takes
  // the outstanding wake too.
  std::map<Key, PendingStreamAck> take_all();
  size_t size() const;
  // Notifies the flush loop unless a wake is outstanding.
  void wake();
  // The flush loop's signal (one stored permit).
  rt::Notify kick;
  // Notifications given to the flush loop (for tests and statistics).
  uint64_t wakes_given() const noexcept { return wakes_given_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex lock_;
  std::map<Key, PendingStreamAck> entries_;  // guarded by lock_
  std::atomic<bool> kick_given_{false};      // a wake the flush loop has not taken yet
  std::atomic<bool> wake_deferred_{false};   // a receive loop recorded without waking
  std::atomic<bool> woke_this_batch_{false}; // the current receive batch's first record woke
  std::atomic<uint64_t> wakes_given_{0};
};

// Whether peers announce selective acknowledgements, cached 5 s per peer.
class AckRangeSupport {
 public:
  static constexpr uint64_t kCacheLifetimeNs = 5'000'000'000;
  // Node id -> whether its announced tags include STREAM_ACK_RANGES_TAG.
  using Lookup = std::function<bool(uint64_t peer_node_id)>;

  explicit AckRangeSupport(size_t shards) : cache_(shards) {}
  // Installs the capability lookup (the announcements code); none: false.
  void set_lookup(Lookup lookup);
  // The peer's answer at monotonic `now_ns`: a cached one younger than 5
  // whole seconds (or dated later than now) is reused; otherwise asked
  // afresh and stored.
  bool supports(uint64_t peer_node_id, uint64_t now_ns);

 private:
  struct Entry {
    bool supported = false;
    uint64_t checked_at_ns = 0;
  };
  ShardedMap<uint64_t, Entry> cache_;
  mutable std::mutex lookup_lock_;
  std::shared_ptr<const Lookup> lookup_;  // guarded by lookup_lock_
};

enum class StreamDrop : uint8_t {
  StreamCap,        // a packet that would create a stream beyond the session's cap
  ReorderFull,      // out of order beyond the reorder limit
  Duplicate,        // a sequence already received
  BeyondWindow,     // a sequence the receive window cannot take (too far ahead, too many gaps)
  RecentlyClosed,   // control event for a stream closed less than 2 s ago
  UnknownStream,    // control event for a stream the session does not hold
  BadControlEvent,  // control event of the wrong size or with invalid ranges
  ResetGap,         // a peer's reset skipped packets never received (a gap, or packets held behind one)
  kCount
};

class StreamDropCounters {
 public:
  void count(StreamDrop r, uint64_t n = 1) noexcept {
    counts_[static_cast<size_t>(r)].fetch_add(n, std::memory_order_relaxed);
  }
  uint64_t get(StreamDrop r) const noexcept {
    return counts_[static_cast<size_t>(r)].load(std::memory_order_relaxed);
  }

 private:
  std::array<std::atomic<uint64_t>, static_cast<size_t>(StreamDrop::kCount)> counts_{};
};

struct StreamControlOptions {
  bool ack_ranges_enabled = true;  // this node sends ACK_RANGES to peers that take them
  bool force_reliable = false;     // every stream is received as reliable
  uint64_t max_streams_per_session = 4096;
  uint32_t routing_word = 0;       // the low 32 bits of the node id
};

struct StreamControl {
  explicit StreamControl(size_t shards) : ack_ranges(shards) {}

  StreamControlOptions options;
  PendingStreamAcks pending;
  StreamControlStats stats;
  AckRangeSupport ack_ranges;
  StreamDropCounters drops;
  std::atomic<uint64_t> repair_passes{0};

  // Set when the node is built: where control traffic and retransmissions
  // go, and the scope their send tasks live in.
  std::shared_ptr<PeerTable> peers;
  net::DatagramSender sender;
  std::weak_ptr<Lifecycle> lifecycle;
};

}  // namespace zor::mesh::streams
