// Hop-authenticated forwarding ("HR"): where a subnet's route-hop policy is
// installed, a node passes traffic for others only in this form, and every
// hop checks the hop before it and asks the policy whether the packet may
// cross from the ingress hop's subnet to the egress hop's.
//
// Packet layout (integers little-endian), n + 52 bytes, n <= 8,140:
//
//   offset  size  field
//   0       2     "HR"
//   2       8     session id of the session between the two hops
//   10      8     hop counter (per sending session, one more per packet)
//   18      18    routing header ("RT", streams/route_plan.h)
//   36      n     payload: a complete session datagram
//   36+n    16    hop tag
//
// The hop tag is the first 16 bytes of keyed BLAKE2s-256, keyed with the
// session's route-hop key (the sender's transmit key, the receiver's
// receive key), over "zor.subnet.route-hop.v1", the session id, the hop
// counter, the routing header and the payload.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/sharded_map.h"
#include "base/swap_slot.h"
#include "crypto/secret.h"
#include "mesh/streams/route_plan.h"
#include "mesh/subnet/subnet_id.h"

namespace zor::net {
class PeerSession;
}

namespace zor::mesh {

inline constexpr size_t kHopPrefixLen = 36;  // "HR", session id, counter, routing header
inline constexpr size_t kHopTagLen = 16;
inline constexpr size_t kHopOverhead = kHopPrefixLen + kHopTagLen;  // 52
inline constexpr size_t kMaxHopPayload = 8140;                      // so a packet fits 8,192 bytes
inline constexpr size_t kHopScratchLen = 8192;

using HopTag = std::array<uint8_t, kHopTagLen>;

HopTag route_hop_tag(std::span<const uint8_t, 32> key, uint64_t session_id, uint64_t counter,
                     std::span<const uint8_t, streams::ROUTING_HEADER_LEN> routing_header,
                     std::span<const uint8_t> payload) noexcept;

// The fields of a hop-authenticated packet; `payload` and the spans point
// into the datagram.
struct HopPacket {
    uint64_t session_id = 0;
    uint64_t counter = 0;
    streams::RoutingHeader routing;
    std::span<const uint8_t, streams::ROUTING_HEADER_LEN> routing_bytes;
    std::span<const uint8_t> payload;
    std::span<const uint8_t, kHopTagLen> tag;
};

// Nothing unless the datagram is at least 52 bytes with "HR" at 0 and "RT"
// at 18.
std::optional<HopPacket> parse_hop_packet(std::span<const uint8_t> datagram) noexcept;

// Writes the packet for the next hop into `out` (at least n + 52 bytes);
// returns its length, 0 when the payload is over 8,140 bytes.
size_t write_hop_packet(std::span<uint8_t> out, uint64_t session_id, uint64_t counter,
                        const streams::RoutingHeader& routing, std::span<const uint8_t> payload,
                        std::span<const uint8_t, 32> tx_key) noexcept;

enum class HopCheck : uint8_t { ok, bad_tag, replayed, busy };

// The tag under the session's route-hop receive key (constant-time
// compare), then the counter through the session's hop replay window.
HopCheck verify_route_hop_packet(const HopPacket& packet, net::PeerSession& from);

// Subnet helpers over the four-level id.
SubnetId subnet_parent(SubnetId s) noexcept;
// The longest run of equal leading levels, limited to the smaller depth; 0
// when the top levels differ or either subnet is 0.
SubnetId common_ancestor(SubnetId a, SubnetId b) noexcept;

using AuthorityKey = std::array<uint8_t, 32>;

// A subnet credential: a peer's (per session), or this node's own.
struct SubnetCredential {
    AuthorityKey authority{};
    uint64_t revocation_floor = 0;
    uint64_t expiry_secs = 0;  // Unix seconds
    SubnetId subnet;
    uint32_t topology_epoch = 0;
    uint8_t flags = 0;  // bit 0: the holder may carry route-hop traffic
    // Own credential only: the subnets the node is bound to, sorted.
    std::vector<SubnetId> bound;

    bool may_carry() const noexcept { return flags & 1; }
};

inline constexpr uint8_t kAllowsTransit = 2;
inline constexpr uint8_t kAllowsExport = 4;

struct RouteHopPolicyEntry {
    SubnetId subnet;
    uint8_t flags = 0;  // kAllowsTransit, kAllowsExport
};

// Why the policy refused a packet; the counter slot is reason + 1.
enum class HopRefusal : uint8_t {
    stale = 0,        // authority, epoch, floor or expiry do not match
    cannot_carry = 1, // a hop's credential lacks bit 0
    no_export = 2,    // a bound subnet on the way lacks allows_export
    no_transit = 3,   // no transit entry from the common ancestor to the root
};

struct RouteHopPolicy {
    AuthorityKey authority{};
    // Compared only when the policy has entries.
    uint32_t topology_epoch = 0;
    uint64_t revocation_floor = 0;
    uint64_t expiry_secs = 0;
    std::vector<RouteHopPolicyEntry> entries;  // sorted by subnet

    // Allowed (nothing), or the reason of the first failing step.
    std::optional<HopRefusal> admits(const SubnetCredential& ingress, const SubnetCredential& egress,
                                     const SubnetCredential& own, uint32_t epoch, uint64_t floor,
                                     uint64_t now_secs) const;

    const RouteHopPolicyEntry* find(SubnetId s) const;
};

// What the policy slot holds: the policy and this node's own credential
// (absent: nothing is forwarded).
struct RouteHopInstall {
    RouteHopPolicy policy;
    std::optional<SubnetCredential> own;
};

// Slot 0: packets forwarded; slots 1..4: refusals with reasons 0..3.
struct RouteHopCounters {
    std::array<std::atomic<uint64_t>, 5> slots{};
    void count(size_t slot) noexcept { slots[slot].fetch_add(1, std::memory_order_relaxed); }
    uint64_t get(size_t slot) const noexcept { return slots[slot].load(std::memory_order_relaxed); }
};

struct CredentialKey {
    uint64_t peer = 0;
    uint64_t session_id = 0;
    friend bool operator==(const CredentialKey&, const CredentialKey&) = default;
};
struct CredentialKeyHash {
    size_t operator()(const CredentialKey& k) const noexcept;
};
struct AuthorityKeyHash {
    size_t operator()(const AuthorityKey& k) const noexcept;
};

// The node's route-hop tables. The subnet admission code fills them; until
// it does, a node has no policy and forwards no "HR" packet.
struct RouteHopState {
    explicit RouteHopState(size_t shards) : credentials(shards), revocation_floors(shards) {}

    SwapSlot<RouteHopInstall> policy;
    ShardedMap<CredentialKey, SubnetCredential, CredentialKeyHash> credentials;
    ShardedMap<AuthorityKey, uint64_t, AuthorityKeyHash> revocation_floors;
    std::atomic<uint32_t> topology_epoch{0};
    RouteHopCounters counters;

    bool policy_installed() const { return policy.load() != nullptr; }
};

}  // namespace zor::mesh
