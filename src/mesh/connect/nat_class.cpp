#include "mesh/connect/nat_class.h"
#include "base/duration.h"

#include <algorithm>
#include <bit>

namespace zor::mesh {
namespace {

struct ClassRow {
    NatClass cls;
    std::string_view text;
    std::string_view tag;
};
constexpr ClassRow kClasses[] = {
    {NatClass::Unknown, "unknown", "nat:unknown"},
    {NatClass::Open, "open", "nat:open"},
    {NatClass::Cone, "cone", "nat:cone"},
    {NatClass::Symmetric, "symmetric", "nat:symmetric"},
};

// Rows: local class; columns: the peer's.
constexpr PairAction kMatrix[4][4] = {
    {PairAction::Direct, PairAction::Direct, PairAction::Punch, PairAction::Relay},
    {PairAction::Direct, PairAction::Direct, PairAction::Direct, PairAction::Punch},
    {PairAction::Punch, PairAction::Direct, PairAction::Punch, PairAction::Punch},
    {PairAction::Relay, PairAction::Punch, PairAction::Punch, PairAction::Relay},
};

}  // namespace

NatClass nat_class_of(uint8_t byte) noexcept { return byte <= 3 ? static_cast<NatClass>(byte) : NatClass::Unknown; }

std::string_view nat_class_text(NatClass c) noexcept { return kClasses[static_cast<uint8_t>(nat_class_of(static_cast<uint8_t>(c)))].text; }

std::string_view nat_class_tag(NatClass c) noexcept { return kClasses[static_cast<uint8_t>(nat_class_of(static_cast<uint8_t>(c)))].tag; }

std::optional<NatClass> nat_class_from_tag(std::string_view tag) noexcept {
    for (const auto& row : kClasses) {
        if (tag == row.tag) return row.cls;
    }
    return std::nullopt;
}

PairAction pair_action(NatClass local, NatClass peer) noexcept {
    return kMatrix[static_cast<uint8_t>(nat_class_of(static_cast<uint8_t>(local)))]
                  [static_cast<uint8_t>(nat_class_of(static_cast<uint8_t>(peer)))];
}

std::string_view pair_action_text(PairAction a) noexcept {
    switch (a) {
        case PairAction::Direct: return "direct";
        case PairAction::Punch: return "punch";
        case PairAction::Relay: return "relay";
    }
    return "relay";
}

namespace {

bool is_unspecified(const SocketAddr& a) {
    const size_t n = a.is_v6 ? 16 : 4;
    return std::all_of(a.ip.begin(), a.ip.begin() + n, [](uint8_t b) { return b == 0; });
}

}  // namespace

NatClass classify_observations(const SocketAddr& bound, const std::vector<NatObservation>& obs) noexcept {
    if (obs.size() < 2) return NatClass::Unknown;
    const bool any_ip = is_unspecified(bound);
    for (const auto& o : obs) {
        const bool same = any_ip ? o.seen.port == bound.port
                                 : (o.seen.is_v6 == bound.is_v6 && o.seen.ip == bound.ip && o.seen.port == bound.port);
        if (same) return NatClass::Open;
    }
    const uint16_t first = obs.front().seen.port;
    for (const auto& o : obs) {
        if (o.seen.port != first) return NatClass::Symmetric;
    }
    return NatClass::Cone;
}

bool should_initiate_upgrade(uint64_t local_id, uint64_t peer_id, bool local_public, bool peer_public,
                             NatClass local_class, NatClass peer_class) noexcept {
    const bool lower = local_id < peer_id;
    const bool lopsided = lower ? (local_public && !peer_public) : (peer_public && !local_public);
    if (!lopsided) return lower;
    const bool blocked = pair_action(local_class, peer_class) != PairAction::Direct;
    return lower ? blocked : !blocked;
}

uint64_t upgrade_jitter_ns(uint64_t x, uint64_t spread_ns) noexcept {
    uint64_t h = x + 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
    const uint64_t r = h >> 40;
    return static_cast<uint64_t>((static_cast<unsigned __int128>(r) * spread_ns) >> 24);
}

uint64_t upgrade_pair_seed(uint64_t peer_id, uint64_t local_id) noexcept { return std::rotl(peer_id, 32) ^ local_id; }

uint64_t upgrade_failure_seed(uint64_t peer_id, uint64_t local_id, uint32_t failures) noexcept {
    return upgrade_pair_seed(peer_id, local_id) ^ (uint64_t{failures} * 0x2545F4914F6CDD1Dull);
}

std::optional<uint64_t> upgrade_skip_ns(NatClass local, NatClass peer, uint64_t peer_id, uint64_t local_id) noexcept {
    uint64_t base = 0;
    switch (pair_action(local, peer)) {
        case PairAction::Direct: return std::nullopt;
        case PairAction::Punch: base = 30 * kNanosPerSecond; break;
        case PairAction::Relay: base = 300 * kNanosPerSecond; break;
    }
    return base - upgrade_jitter_ns(upgrade_pair_seed(peer_id, local_id), base / 4);
}

uint64_t upgrade_failure_backoff_ns(uint32_t failures, uint64_t peer_id, uint64_t local_id) noexcept {
    const uint32_t s = std::min<uint32_t>(failures, 5) + 1;
    const uint64_t base = (uint64_t{1} << s) * kNanosPerSecond;
    return base - upgrade_jitter_ns(upgrade_failure_seed(peer_id, local_id, failures), base / 4);
}

TraversalSnapshot snapshot(const TraversalStats& s) noexcept {
    auto ld = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
    TraversalSnapshot out;
    out.punches_attempted = ld(s.punches_attempted);
    out.punches_succeeded = ld(s.punches_succeeded);
    out.punches_failed = out.punches_attempted > out.punches_succeeded ? out.punches_attempted - out.punches_succeeded : 0;
    out.relay_fallbacks = ld(s.relay_fallbacks);
    out.punch_timeouts = ld(s.punch_timeouts);
    out.punch_rejections = ld(s.punch_rejections);
    out.rendezvous_no_relay = ld(s.rendezvous_no_relay);
    out.upgrades_attempted = ld(s.upgrades_attempted);
    out.upgrades_succeeded = ld(s.upgrades_succeeded);
    out.upgrades_deferred_busy = ld(s.upgrades_deferred_busy);
    return out;
}

std::string TraversalError::display() const {
    switch (kind) {
        case TraversalErrorKind::ReflexTimeout: return "reflex-timeout";
        case TraversalErrorKind::PeerNotReachable: return "peer-not-reachable";
        case TraversalErrorKind::Transport: return "transport: " + text;
        case TraversalErrorKind::RendezvousNoRelay: return "rendezvous-no-relay";
        case TraversalErrorKind::RendezvousRejected: return "rendezvous-rejected: " + text;
        case TraversalErrorKind::PunchFailed: return "punch-failed";
        case TraversalErrorKind::PortMapUnavailable: return "port-map-unavailable";
        case TraversalErrorKind::Unsupported: return "unsupported";
    }
    return "unsupported";
}

}  // namespace zor::mesh
