// Punch probes this node waits for, and the 14-byte probe itself.
//
// A punch sends probes towards a peer's outside address and waits for the
// peer's own probe to arrive from there: the expectation is keyed by the
// address the probe must come from and names the probe id it must carry.
// The classifier completes a matching expectation exactly once and drops
// every probe (a probe never travels further); a probe from another address
// or with another id leaves the expectation in place for the real one.
//
// Probe layout (little-endian): "PH", u64 probe id, u32 value.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include "base/sharded_map.h"
#include "net/peer_addr.h"
#include "rt/oneshot.h"

namespace zor::mesh {

inline constexpr size_t kPunchProbeBytes = 14;

struct PunchProbe {
    uint64_t probe_id = 0;
    uint32_t value = 0;
    friend bool operator==(const PunchProbe&, const PunchProbe&) = default;
};

std::array<uint8_t, kPunchProbeBytes> encode_punch_probe(const PunchProbe& p);
// Nothing unless exactly 14 bytes starting "PH".
std::optional<PunchProbe> parse_punch_probe(std::span<const uint8_t> d);

class PendingPunches {
public:
    explicit PendingPunches(size_t shards) : map_(shards) {}

    // Waits for probe `probe_id` from `from`. A newer expectation for the
    // same address replaces the older one, whose receiver then fails.
    rt::oneshot::Receiver<PunchProbe> expect(const net::PeerAddr& from, uint64_t probe_id);
    // The classifier's step: completes the expectation of `from` when its
    // probe id matches; true then.
    bool complete(const net::PeerAddr& from, const PunchProbe& probe);
    // Removes the expectation of `from` while it still waits for `probe_id`.
    void cancel(const net::PeerAddr& from, uint64_t probe_id);
    size_t len() const { return map_.len(); }

    std::atomic<uint64_t> matched{0};
    std::atomic<uint64_t> unmatched{0};  // no expectation, or another probe id

private:
    struct Waiting {
        uint64_t probe_id = 0;
        rt::oneshot::Sender<PunchProbe> done;
    };
    ShardedMap<net::PeerAddr, Waiting, net::PeerAddrHash> map_;
};

}  // namespace zor::mesh
