#include "mesh/route/route_hop.h"

#include <algorithm>
#include <cstring>

#include "base/endian.h"
#include "base/hash.h"
#include "crypto/blake2s.h"
#include "net/peer_session.h"

namespace zor::mesh {
namespace {

constexpr char kHopDomain[] = "zor.subnet.route-hop.v1";  // 23 bytes signed, no terminator
constexpr uint16_t kHopMarkLe = 0x5248;                     // "HR"

std::span<const uint8_t> domain_bytes() {
    return {reinterpret_cast<const uint8_t*>(kHopDomain), sizeof kHopDomain - 1};
}

bool in_sorted(const std::vector<SubnetId>& v, SubnetId s) { return std::binary_search(v.begin(), v.end(), s); }

}  // namespace

HopTag route_hop_tag(std::span<const uint8_t, 32> key, uint64_t session_id, uint64_t counter,
                     std::span<const uint8_t, streams::ROUTING_HEADER_LEN> routing_header,
                     std::span<const uint8_t> payload) noexcept {
    std::array<uint8_t, 16> ids{};
    store_le<uint64_t>(ids.data(), session_id);
    store_le<uint64_t>(ids.data() + 8, counter);
    const crypto::Key32 full = crypto::blake2s_256_keyed(key, {domain_bytes(), ids, routing_header, payload});
    HopTag tag{};
    std::memcpy(tag.data(), full.data(), kHopTagLen);
    return tag;
}

std::optional<HopPacket> parse_hop_packet(std::span<const uint8_t> d) noexcept {
    if (d.size() < kHopOverhead) return std::nullopt;
    if (load_le<uint16_t>(d.data()) != kHopMarkLe) return std::nullopt;
    auto routing = streams::parse_routing_header(d.subspan(18, streams::ROUTING_HEADER_LEN));
    if (!routing) return std::nullopt;
    const size_t n = d.size() - kHopOverhead;
    return HopPacket{load_le<uint64_t>(d.data() + 2),
                     load_le<uint64_t>(d.data() + 10),
                     *routing,
                     d.subspan<18, streams::ROUTING_HEADER_LEN>(),
                     d.subspan(kHopPrefixLen, n),
                     std::span<const uint8_t, kHopTagLen>(d.data() + kHopPrefixLen + n, kHopTagLen)};
}

size_t write_hop_packet(std::span<uint8_t> out, uint64_t session_id, uint64_t counter,
                        const streams::RoutingHeader& routing, std::span<const uint8_t> payload,
                        std::span<const uint8_t, 32> tx_key) noexcept {
    if (payload.size() > kMaxHopPayload || out.size() < payload.size() + kHopOverhead) return 0;
    uint8_t* p = out.data();
    store_le<uint16_t>(p, kHopMarkLe);
    store_le<uint64_t>(p + 2, session_id);
    store_le<uint64_t>(p + 10, counter);
    const auto header = streams::encode_routing_header(routing);
    std::memcpy(p + 18, header.data(), header.size());
    // The payload may already sit at its place (a packet re-wrapped in the
    // buffer it arrived in): memmove.
    if (!payload.empty()) std::memmove(p + kHopPrefixLen, payload.data(), payload.size());
    const HopTag tag = route_hop_tag(tx_key, session_id, counter, header,
                                     std::span<const uint8_t>(p + kHopPrefixLen, payload.size()));
    std::memcpy(p + kHopPrefixLen + payload.size(), tag.data(), tag.size());
    return payload.size() + kHopOverhead;
}

HopCheck verify_route_hop_packet(const HopPacket& packet, net::PeerSession& from) {
    const HopTag expect =
        route_hop_tag(from.route_hop_rx().span(), packet.session_id, packet.counter, packet.routing_bytes, packet.payload);
    if (!crypto::constant_time_equal(expect, packet.tag)) return HopCheck::bad_tag;
    switch (from.hop.window.accept(packet.counter)) {
        case net::HopWindowVerdict::accepted: return HopCheck::ok;
        case net::HopWindowVerdict::replayed: return HopCheck::replayed;
        case net::HopWindowVerdict::busy: return HopCheck::busy;
    }
    return HopCheck::busy;
}

SubnetId subnet_parent(SubnetId s) noexcept {
    const int d = s.depth();
    if (d == 0) return s;
    const int shift = 24 - 8 * (d - 1);
    return SubnetId{s.value & ~(uint32_t{0xFF} << shift)};
}

SubnetId common_ancestor(SubnetId a, SubnetId b) noexcept {
    const int depth = std::min(a.depth(), b.depth());
    uint32_t v = 0;
    for (int i = 0; i < depth; ++i) {
        if (a.level(i) != b.level(i)) break;
        v |= a.value & (uint32_t{0xFF} << (24 - 8 * i));
    }
    return SubnetId{v};
}

size_t CredentialKeyHash::operator()(const CredentialKey& k) const noexcept {
    std::array<uint8_t, 16> b{};
    store_le<uint64_t>(b.data(), k.peer);
    store_le<uint64_t>(b.data() + 8, k.session_id);
    return static_cast<size_t>(xxh3_64(b));
}

size_t AuthorityKeyHash::operator()(const AuthorityKey& k) const noexcept { return static_cast<size_t>(xxh3_64(k)); }

const RouteHopPolicyEntry* RouteHopPolicy::find(SubnetId s) const {
    auto it = std::lower_bound(entries.begin(), entries.end(), s,
                               [](const RouteHopPolicyEntry& e, SubnetId v) { return e.subnet < v; });
    return it != entries.end() && it->subnet == s ? &*it : nullptr;
}

std::optional<HopRefusal> RouteHopPolicy::admits(const SubnetCredential& ingress, const SubnetCredential& egress,
                                                 const SubnetCredential& own, uint32_t epoch, uint64_t floor,
                                                 uint64_t now_secs) const {
    if (own.authority != authority || own.topology_epoch != epoch) return HopRefusal::stale;
    auto current = [&](const SubnetCredential& c) {
        return c.authority == authority && c.topology_epoch == epoch && c.revocation_floor == floor &&
               now_secs < c.expiry_secs;
    };
    if (!current(ingress)) return HopRefusal::stale;
    if (!ingress.may_carry()) return HopRefusal::cannot_carry;
    if (!current(egress)) return HopRefusal::stale;
    if (!egress.may_carry()) return HopRefusal::cannot_carry;
    if (!entries.empty() && (topology_epoch != epoch || revocation_floor != floor || now_secs >= expiry_secs)) {
        return HopRefusal::stale;
    }
    const SubnetId c = common_ancestor(ingress.subnet, egress.subnet);
    bool met_bound = false;
    // The walk up from one end to (not including) the common ancestor: every
    // bound subnet on it must allow export.
    auto walk = [&](SubnetId s) -> bool {
        while (s != c && s.value != 0) {
            if (in_sorted(own.bound, s)) {
                met_bound = true;
                const RouteHopPolicyEntry* e = find(s);
                if (!e || !(e->flags & kAllowsExport)) return false;
            }
            s = subnet_parent(s);
        }
        return true;
    };
    if (!walk(ingress.subnet) || !walk(egress.subnet)) return HopRefusal::no_export;
    if (met_bound) return std::nullopt;
    for (SubnetId s = c;; s = subnet_parent(s)) {
        const RouteHopPolicyEntry* e = find(s);
        if (e && (e->flags & kAllowsTransit)) return std::nullopt;
        if (s.value == 0) break;
    }
    return HopRefusal::no_transit;
}

}  // namespace zor::mesh
