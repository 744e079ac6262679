// PeerStrikes (`peer_backoff`): the one table of a peer's failed
// authentications (a bad identity proof, a refused subscription).
//
// Shape: peer node id -> {window start, blocked until, count (u16,
// saturating)}, instants in monotonic nanoseconds given by the caller. A
// strike outside the window (or the first) starts a new window at count 0,
// then counts one; reaching `limit` blocks the peer until now + `block`,
// saturating: a block too long to represent blocks for good. A limit of
// kOff switches the table off: nothing is counted, nobody is blocked.
#pragma once

#include <cstdint>
#include <optional>

#include "base/duration.h"
#include "base/sharded_map.h"

namespace zor::mesh {

struct PeerStrikeSettings {
    static constexpr uint16_t kOff = 0xFFFF;
    uint16_t limit = 16;
    Duration window = Duration::from_secs(60);
    Duration block = Duration::from_secs(30);
};

class PeerStrikes {
public:
    explicit PeerStrikes(PeerStrikeSettings settings, size_t shards = 64) : settings_(settings), map_(shards) {}

    // Counts one failure of `peer` at `now_ns`.
    void record_strike(uint64_t peer, uint64_t now_ns);
    // True while `peer` is blocked; a block that has passed is cleared
    // (window, block and count reset) and answers false.
    bool is_blocked(uint64_t peer, uint64_t now_ns);
    // Forgets every strike of `peer`.
    void forgive(uint64_t peer) { map_.remove(peer); }
    const PeerStrikeSettings& settings() const { return settings_; }

private:
    struct Record {
        std::optional<uint64_t> window_start;
        std::optional<uint64_t> blocked_until;
        uint16_t count = 0;
    };
    PeerStrikeSettings settings_;
    ShardedMap<uint64_t, Record> map_;
};

// now + d in nanoseconds, saturating at UINT64_MAX.
uint64_t saturating_deadline(uint64_t now_ns, Duration d) noexcept;

}  // namespace zor::mesh
