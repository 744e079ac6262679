#include "mesh/route/pingwave.h"

#include <algorithm>
#include <vector>

#include "base/duration.h"
#include "base/endian.h"
#include "base/hash.h"
#include "mesh/dispatch/dispatch.h"
#include "mesh/peer_table.h"
#include "mesh/send/direct_send.h"
#include "net/peer_session.h"
#include "net/routing_table.h"
#include "rt/join.h"

namespace zor::mesh {
namespace {

size_t hash_pair(uint64_t a, uint64_t b, uint64_t c) {
    std::array<uint8_t, 24> buf{};
    store_le<uint64_t>(buf.data(), a);
    store_le<uint64_t>(buf.data() + 8, b);
    store_le<uint64_t>(buf.data() + 16, c);
    return static_cast<size_t>(xxh3_64(buf));
}

uint64_t node_of(const GraphId& id) { return load_le<uint64_t>(id.data()); }

}  // namespace

std::array<uint8_t, kPingwaveEventLen> encode_pingwave(const PingwaveEvent& e) {
    std::array<uint8_t, kPingwaveEventLen> out{};
    store_le<uint64_t>(out.data(), e.origin);
    store_le<uint64_t>(out.data() + 8, e.sequence);
    return out;
}

std::optional<PingwaveEvent> parse_pingwave(std::span<const uint8_t> event) {
    if (event.size() != kPingwaveEventLen) return std::nullopt;
    return PingwaveEvent{load_le<uint64_t>(event.data()), load_le<uint64_t>(event.data() + 8)};
}

size_t PingwaveSent::PairHash::operator()(const Pair& p) const noexcept {
    return hash_pair(p.origin, p.excluded, p.has_excluded);
}

bool PingwaveSent::admit(uint64_t origin, std::optional<uint64_t> excluded, uint64_t now_ns) {
    const Pair key{origin, excluded.value_or(0), excluded.has_value()};
    const bool pass = pairs_.entry(key, [&](auto& e) {
        if (!e.occupied()) {
            e.insert(now_ns);
            return true;
        }
        const uint64_t last = e.get();
        // A stored instant after now (or less than a whole second before
        // it) holds the pair back.
        if (last > now_ns || now_ns - last < kPingwavePairIntervalNs) return false;
        e.get() = now_ns;
        return true;
    });
    if (pass && pairs_.len() > kPingwaveSentCeiling) {
        pairs_.retain([&](const Pair&, const uint64_t& at) { return at > now_ns || now_ns - at < kPingwavePairIntervalNs; });
    }
    return pass;
}

size_t PingwaveSeen::KeyHash::operator()(const Key& k) const noexcept { return hash_pair(k.sender, k.origin, 0); }

bool PingwaveSeen::observe(uint64_t sender, uint64_t origin, uint64_t sequence) {
    const uint64_t stamp = next_stamp_.fetch_add(1, std::memory_order_relaxed);
    const bool fresh = pairs_.entry(Key{sender, origin}, [&](auto& e) {
        if (!e.occupied()) {
            e.insert(Seen{sequence, stamp});
            return true;
        }
        Seen& s = e.get();
        s.stamp = stamp;
        if (sequence > s.sequence) {
            s.sequence = sequence;
            return true;
        }
        return false;
    });
    if (pairs_.len() >= kPingwaveSeenLimit) cut();
    return fresh;
}

void PingwaveSeen::cut() {
    std::vector<uint64_t> stamps;
    stamps.reserve(pairs_.len() + 64);
    pairs_.for_each([&](const Key&, const Seen& s) { stamps.push_back(s.stamp); });
    const size_t n = stamps.size();
    if (n <= kPingwaveSeenKeep) return;
    // The stamp at index n - 6144 of the ascending order: everything below
    // it goes, so the 6,144 newest remain.
    auto nth = stamps.begin() + static_cast<std::ptrdiff_t>(n - kPingwaveSeenKeep);
    std::nth_element(stamps.begin(), nth, stamps.end());
    const uint64_t threshold = *nth;
    pairs_.retain([&](const Key&, const Seen& s) { return s.stamp >= threshold; });
}

std::optional<uint64_t> PingwaveSeen::sequence(uint64_t sender, uint64_t origin) const {
    return pairs_.read(Key{sender, origin}, [](const Seen& s) { return s.sequence; });
}

bool PingwaveSeen::forget(uint64_t sender, uint64_t origin) { return pairs_.remove(Key{sender, origin}).has_value(); }

rt::Task<void> send_pingwave(PingwaveContext ctx, uint64_t origin, std::optional<uint64_t> excluded) {
    PingwaveState& st = *ctx.state;
    if (!st.sent.admit(origin, excluded, monotonic_nanos())) co_return;
    std::vector<uint64_t> targets;
    ctx.send.peers->sessions.for_each([&](const uint64_t& node, const SessionEntry& e) {
        if (node == origin || (excluded && node == *excluded) || !e.session) return;
        if (ctx.forwarding.address_blocked(e.addr)) return;
        targets.push_back(node);
    });
    if (targets.empty()) co_return;
    const uint64_t sequence = st.counter.fetch_add(1, std::memory_order_relaxed);
    const auto event = encode_pingwave({origin, sequence});
    const Bytes payload = Bytes::copy_from(event);
    for (const uint64_t node : targets) {
        auto sent = co_await send_subprotocol_to_session(ctx.send, node, SUBPROTOCOL_PINGWAVE, payload);
        (sent ? st.counters.packets_sent : st.counters.send_failures).fetch_add(1, std::memory_order_relaxed);
    }
}

void spawn_pingwave(const PingwaveContext& ctx, uint64_t origin) {
    (void)rt::spawn(ctx.ex, send_pingwave(ctx, origin, std::nullopt));
}

rt::Task<void> pingwave_follow_up(PingwaveContext ctx, uint64_t origin, uint64_t sender, net::PeerAddr sender_addr) {
    struct Release {
        std::atomic<uint32_t>& n;
        ~Release() { n.fetch_sub(1, std::memory_order_acq_rel); }
    } release{ctx.state->follow_ups};
    (void)sender_addr;
    const ForwardingContext& f = ctx.forwarding;
    if (auto path = f.graph->shortest_path(graph_id_for(origin)); path && path->size() >= 3) {
        const uint64_t first = node_of((*path)[1]);
        if (first != sender) {
            const auto entry = f.peers->entry(first);
            // The first hop's address must map back to it.
            if (entry && entry->session && f.peers->node_at(entry->addr) == first) {
                const auto hops = static_cast<uint16_t>(std::min<size_t>(path->size() - 1, UINT16_MAX));
                f.routes->offer_route(origin, entry->addr, std::max<uint16_t>(hops, 2));
                ctx.state->counters.follow_up_routes.fetch_add(1, std::memory_order_relaxed);
                co_return;
            }
        }
    }
    co_await send_pingwave(ctx, origin, sender);
}

void handle_pingwave_packet(const PingwaveContext& ctx, uint64_t sender, std::span<const Bytes> events) {
    PingwaveState& st = *ctx.state;
    const ForwardingContext& f = ctx.forwarding;
    for (const Bytes& raw : events) {
        st.counters.received.fetch_add(1, std::memory_order_relaxed);
        const auto event = st.enabled ? parse_pingwave(raw.span()) : std::nullopt;
        if (!event || event->origin == sender || event->origin == f.local_node_id) {
            st.counters.ignored.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        const auto sender_entry = f.peers->entry(sender);
        if (!sender_entry || !sender_entry->session) {
            st.counters.ignored.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        const net::PeerAddr sender_addr = sender_entry->addr;
        if (!st.seen.observe(sender, event->origin, event->sequence)) {
            st.counters.stale.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        const uint64_t origin = event->origin;
        if (st.forget_pair) st.forget_pair(sender, origin);
        const net::RoutingTable::Withdrawal w = f.routes->withdraw_through(origin, sender_addr);
        if (w.removed) st.counters.routes_withdrawn.fetch_add(1, std::memory_order_relaxed);
        const auto own = f.peers->entry(origin);
        // A session with the origin itself whose address maps back to it.
        const bool direct = own && own->session && f.peers->node_at(own->addr) == origin;
        // The sensing paths hear of the origin when its last route went,
        // when its best route changed, or when it has neither a route nor a
        // direct session (whatever this pingwave removed).
        if (st.origin_unreachable) {
            const bool lost = w.removed && !w.remaining;
            const bool moved = w.removed && w.best_before != w.best_after;
            if (lost || moved || (!direct && !f.routes->lookup(origin))) {
                st.counters.sensing_reports.fetch_add(1, std::memory_order_relaxed);
                st.origin_unreachable(origin);
            }
        }
        if (!w.removed || w.remaining) continue;
        // Repair: the direct session, when its address is not the sender's.
        if (direct && !(own->addr == sender_addr)) {
            f.routes->learn_route(origin, own->addr, origin);
            st.counters.repaired_direct.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (st.follow_ups.fetch_add(1, std::memory_order_acq_rel) >= kMaxPingwaveFollowUps) {
            st.follow_ups.fetch_sub(1, std::memory_order_acq_rel);
            st.counters.follow_ups_skipped.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        st.counters.follow_ups_started.fetch_add(1, std::memory_order_relaxed);
        (void)rt::spawn(ctx.ex, pingwave_follow_up(ctx, origin, sender, sender_addr));
    }
}

}  // namespace zor::mesh
