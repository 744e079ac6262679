#include "rpc/server/gate.h"

#include "base/endian.h"
#include "base/hash.h"
#include "base/utf8.h"
#include "identity/entity.h"
#include "rpc/wire/admission.h"

#include <algorithm>

namespace zor::rpc {

std::optional<ClassifiedFrame> classify_rpc_frame(const InboundRpcFrame& frame, std::string_view service,
                                                  std::atomic<std::uint64_t>* origin_mismatches) {
    const Bytes& p = frame.payload;
    if (p.size() < kRpcMetaLen) return std::nullopt;
    if (p[0] == static_cast<std::uint8_t>(RpcFrameKind::Request) && p.size() > kRpcFrameHeaderLen) {
        // An empty, truncated or non-UTF-8 name goes on: the decoder answers it.
        const std::size_t n = p[kRpcFrameHeaderLen];
        if (n != 0 && n <= p.size() - 33) {
            const auto name = p.span().subspan(33, n);
            if (is_valid_utf8(name)) {
                const std::string_view text(reinterpret_cast<const char*>(name.data()), name.size());
                if (text != service) return std::nullopt;
            }
        }
    }
    ClassifiedFrame c;
    c.kind = p[0];
    c.flags = p[1];
    c.reserved = load_le<std::uint16_t>(p.data() + 2);
    c.origin = load_le<std::uint64_t>(p.data() + 4);
    c.call_id = load_le<std::uint64_t>(p.data() + 12);
    c.checksum = load_le<std::uint32_t>(p.data() + 20);
    if (frame.from != 0 && frame.origin != c.origin) {
        if (origin_mismatches) origin_mismatches->fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
    }
    return c;
}

bool gate_admits(const std::vector<OwnAnnouncement>& own, std::string_view tag, std::uint64_t sender) {
    bool listed = false;
    bool restricting = false;
    std::vector<std::uint64_t> allowed;
    for (const auto& a : own) {
        listed |= std::find(a.tags.begin(), a.tags.end(), tag) != a.tags.end();
        allowed.insert(allowed.end(), a.allowed_nodes.begin(), a.allowed_nodes.end());
        restricting |= a.restricting;
    }
    if (!listed) return false;
    if (allowed.empty() && !restricting) return true;
    // Node id 0 names no node: an unknown sender never matches a list.
    return sender != 0 && std::find(allowed.begin(), allowed.end(), sender) != allowed.end();
}

bool announces_tag(const std::vector<OwnAnnouncement>& own, std::string_view tag) {
    for (const auto& a : own)
        if (std::find(a.tags.begin(), a.tags.end(), tag) != a.tags.end()) return true;
    return false;
}

std::optional<std::uint64_t> peer_origin(const ServeNodeView& node, std::uint64_t node_id) {
    if (node_id == 0) return std::nullopt;
    auto entity = node.peer_entity(node_id);
    if (!entity) return std::nullopt;
    identity::EntityId id;
    id.bytes = *entity;
    return identity::derive_origin_hash(id);
}

std::size_t ReplyRouteKeyHash::operator()(const ReplyRouteKey& k) const noexcept {
    std::uint8_t b[24];
    store_le<std::uint64_t>(b, k.node);
    store_le<std::uint64_t>(b + 8, k.origin);
    store_le<std::uint64_t>(b + 16, k.call_id);
    return static_cast<std::size_t>(zor::xxh3_64(std::span<const std::uint8_t>(b, sizeof b)));
}

void ReplyRouteCache::put(const ReplyRouteKey& k, ReplyRoute r) {
    std::lock_guard lk(mu_);
    (void)cache_.put(k, r);
}

std::optional<ReplyRoute> ReplyRouteCache::get(const ReplyRouteKey& k) {
    std::lock_guard lk(mu_);
    const ReplyRoute* r = cache_.get(k);
    return r ? std::optional<ReplyRoute>(*r) : std::nullopt;
}

void ReplyRouteCache::remove(const ReplyRouteKey& k) {
    std::lock_guard lk(mu_);
    (void)cache_.remove(k);
}

std::size_t ReplyRouteCache::size() const {
    std::lock_guard lk(mu_);
    return cache_.len();
}

void remember_reply_route(const ServeNodeView& node, ReplyRouteCache& routes, const InboundRpcFrame& frame,
                          const ClassifiedFrame& c) {
    if (c.kind != static_cast<std::uint8_t>(RpcFrameKind::Request) || frame.from == 0) return;
    if (peer_origin(node, frame.from) != frame.origin) return;
    routes.put(ReplyRouteKey{frame.from, frame.origin, c.call_id}, ReplyRoute{frame.from, frame.session});
}

GateVerdict capability_gate(const ServeNodeView& node, ReplyRouteCache& routes, const InboundRpcFrame& frame,
                            std::string_view service, std::string_view tag,
                            std::atomic<std::uint64_t>* origin_mismatches) {
    auto c = classify_rpc_frame(frame, service, origin_mismatches);
    if (!c) return GateDrop{};
    if (!gate_admits(node.own_announcements(), tag, frame.from))
        return GateDenied{frame.origin, c->call_id, frame.from};
    remember_reply_route(node, routes, frame, *c);
    GateAdmit admit{frame};
    if (c->kind == static_cast<std::uint8_t>(RpcFrameKind::Request)) {
        if (auto stripped = strip_admission_from_frame(frame.payload)) admit.frame.payload = std::move(*stripped);
    }
    return admit;
}

std::variant<EntityBytes, OriginRefusal> verify_caller_origin(const ServeNodeView& node, std::uint64_t from,
                                                              std::uint64_t header_origin) {
    if (from == 0) return OriginRefusal::SenderUnknown;
    auto entity = node.peer_entity(from);
    if (!entity) return OriginRefusal::SenderUnknown;
    identity::EntityId id;
    id.bytes = *entity;
    if (identity::derive_origin_hash(id) != header_origin) return OriginRefusal::OriginMismatch;
    return *entity;
}

std::uint8_t refusal_bucket(std::uint16_t code) {
    switch (code) {
        case 4: return 1;
        case 9:
        case 11:
        case 28:
        case 29:
        case 32:
        case 33:
        case 34:
        case 35:
        case 255: return 2;
        default: return 0;
    }
}

void AdmissionFailureLimiter::refill(Bucket& b, Instant now) const {
    if (now <= b.refilled) return;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - b.refilled).count();
    if (secs < 1) return;
    const unsigned __int128 add = static_cast<unsigned __int128>(settings_.refill_per_sec) *
                                  static_cast<unsigned __int128>(secs);
    const unsigned __int128 sum = add + b.tokens;
    b.tokens = sum >= settings_.burst ? settings_.burst : static_cast<std::uint32_t>(sum);
    b.refilled = now;
}

void AdmissionFailureLimiter::charge(std::uint64_t sender, Instant now) {
    std::lock_guard lk(mu_);
    auto it = buckets_.find(sender);
    if (it == buckets_.end()) {
        if (settings_.max_entries == 0) return;
        if (buckets_.size() >= settings_.max_entries) {
            auto oldest = std::min_element(buckets_.begin(), buckets_.end(), [](const auto& a, const auto& b) {
                return a.second.last_seen < b.second.last_seen;
            });
            buckets_.erase(oldest);
        }
        it = buckets_.emplace(sender, Bucket{now, now, settings_.burst}).first;
    }
    refill(it->second, now);
    if (it->second.tokens > 0) --it->second.tokens;
    it->second.last_seen = now;
}

bool AdmissionFailureLimiter::admits(std::uint64_t sender, Instant now) {
    std::lock_guard lk(mu_);
    auto it = buckets_.find(sender);
    if (it == buckets_.end()) return true;
    refill(it->second, now);
    it->second.last_seen = now;
    if (it->second.tokens > 0) return true;
    limited_.fetch_add(1, std::memory_order_relaxed);
    return false;
}

std::uint32_t AdmissionFailureLimiter::tokens(std::uint64_t sender, Instant now) {
    std::lock_guard lk(mu_);
    auto it = buckets_.find(sender);
    if (it == buckets_.end()) return settings_.burst;
    refill(it->second, now);
    return it->second.tokens;
}

std::size_t AdmissionFailureLimiter::size() const {
    std::lock_guard lk(mu_);
    return buckets_.size();
}

}  // namespace zor::rpc
