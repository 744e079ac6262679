// Pingwaves: the small flooded notice about one node (the origin), sent as
// message kind 0x0C01 when a node loses a peer. A receiver drops its routes
// to the origin through the sender, and where none is left it repairs the
// route (a direct session with the origin, a path of the proximity graph)
// or passes the notice on to its own peers.
//
// Event (the only one of its packet), 16 bytes little-endian:
//   0  8  origin node id
//   8  8  sequence: the sending node's pingwave counter, one value per
//         sending task, compared only per (sender, origin)
//
// Tables:
//   PingwaveSent  (origin, excluded peer) -> monotonic instant of the last
//                 send: one send per pair per whole second; above 1,024
//                 entries, the ones a second old or older are purged
//   PingwaveSeen  (sender, origin) -> (highest sequence, stamp): a stamp is
//                 renewed by every pingwave of its pair; at 8,193 entries
//                 the table is cut to the 6,144 with the newest stamps
//                 (a threshold found by selection, not a sort)
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/any_io_executor.hpp>

#include "base/sharded_map.h"
#include "mesh/route/forwarding.h"
#include "mesh/send/send_context.h"
#include "rt/sync.h"
#include "rt/task.h"

namespace zor::mesh {

inline constexpr size_t kPingwaveEventLen = 16;
inline constexpr uint64_t kPingwavePairIntervalNs = 1'000'000'000;
inline constexpr size_t kPingwaveSentCeiling = 1024;
inline constexpr size_t kPingwaveSeenLimit = 8193;  // a cut runs at this many entries
inline constexpr size_t kPingwaveSeenKeep = 6144;
inline constexpr uint32_t kMaxPingwaveFollowUps = 64;

struct PingwaveEvent {
    uint64_t origin = 0;
    uint64_t sequence = 0;
};
std::array<uint8_t, kPingwaveEventLen> encode_pingwave(const PingwaveEvent& e);
// Nothing unless exactly 16 bytes.
std::optional<PingwaveEvent> parse_pingwave(std::span<const uint8_t> event);

class PingwaveSent {
public:
    explicit PingwaveSent(size_t shards) : pairs_(shards) {}
    // The pair check and, when it lets the send through, the purge.
    bool admit(uint64_t origin, std::optional<uint64_t> excluded, uint64_t now_ns);
    size_t size() const { return pairs_.len(); }

private:
    struct Pair {
        uint64_t origin = 0;
        uint64_t excluded = 0;
        bool has_excluded = false;
        friend bool operator==(const Pair&, const Pair&) = default;
    };
    struct PairHash {
        size_t operator()(const Pair& p) const noexcept;
    };
    ShardedMap<Pair, uint64_t, PairHash> pairs_;
};

class PingwaveSeen {
public:
    explicit PingwaveSeen(size_t shards) : pairs_(shards) {}
    // Records the pingwave; true when it is fresh (a higher sequence than
    // any seen for the pair, or the pair's first). Runs the cut.
    bool observe(uint64_t sender, uint64_t origin, uint64_t sequence);
    size_t size() const { return pairs_.len(); }
    std::optional<uint64_t> sequence(uint64_t sender, uint64_t origin) const;
    // Removes the pair; true when it was there.
    bool forget(uint64_t sender, uint64_t origin);

private:
    struct Key {
        uint64_t sender = 0;
        uint64_t origin = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const noexcept;
    };
    struct Seen {
        uint64_t sequence = 0;
        uint64_t stamp = 0;
    };
    void cut();

    ShardedMap<Key, Seen, KeyHash> pairs_;
    std::atomic<uint64_t> next_stamp_{0};
};

struct PingwaveCounters {
    std::atomic<uint64_t> received{0};        // events looked at
    std::atomic<uint64_t> ignored{0};         // wrong length, self or sender origin, switch off, no session
    std::atomic<uint64_t> stale{0};
    std::atomic<uint64_t> routes_withdrawn{0};
    std::atomic<uint64_t> repaired_direct{0};
    std::atomic<uint64_t> follow_ups_started{0};
    std::atomic<uint64_t> follow_ups_skipped{0};  // 64 already in flight
    std::atomic<uint64_t> follow_up_routes{0};    // routes learned over the graph
    std::atomic<uint64_t> packets_sent{0};
    std::atomic<uint64_t> send_failures{0};
    std::atomic<uint64_t> sensing_reports{0};     // origins reported to the sensing paths
};

struct PingwaveState {
    explicit PingwaveState(size_t shards, bool enabled_in = true) : enabled(enabled_in), sent(shards), seen(shards) {}

    const bool enabled;  // the node's pingwave switch
    PingwaveSent sent;
    PingwaveSeen seen;
    std::atomic<uint64_t> counter{1};  // the next pingwave sequence
    std::atomic<uint32_t> follow_ups{0};
    PingwaveCounters counters;
    // Called with (sender, origin) for every fresh pingwave, before its
    // routes are withdrawn: the traversal pair table drops the pair there.
    // Set once while the node is built, never changed afterwards.
    std::function<void(uint64_t sender, uint64_t origin)> forget_pair;
    // Called with an origin of a fresh pingwave whose last route went, whose
    // best route changed, or that has neither a route nor a direct session
    // (the sensing paths mark its streams unreachable). Set once while the
    // node is built, never changed afterwards; empty: nothing is reported.
    std::function<void(uint64_t origin)> origin_unreachable;
};

// What the sending and receiving sides work on.
struct PingwaveContext {
    std::shared_ptr<PingwaveState> state;
    ForwardingContext forwarding;
    SendContext send;
    boost::asio::any_io_executor ex;
};

// Sends one pingwave about `origin` to every peer but the origin, the
// excluded peer and blocked addresses, one after another, all with one
// sequence. Nothing when the pair was sent less than a second ago.
rt::Task<void> send_pingwave(PingwaveContext ctx, uint64_t origin, std::optional<uint64_t> excluded);
// send_pingwave without an excluded peer, as a task of its own.
void spawn_pingwave(const PingwaveContext& ctx, uint64_t origin);

// The 0x0C01 arm: every event of one opened packet from `sender`.
void handle_pingwave_packet(const PingwaveContext& ctx, uint64_t sender, std::span<const Bytes> events);

// The repair task: a path to the origin over the proximity graph whose
// first hop is a peer other than the sender gives a route (metric the
// path's hop count, at least 2); otherwise the pingwave goes on to this
// node's peers but the sender.
rt::Task<void> pingwave_follow_up(PingwaveContext ctx, uint64_t origin, uint64_t sender, net::PeerAddr sender_addr);

}  // namespace zor::mesh
