// The callee's checks of a frame on a served service's request channel,
// before any server sees it:
//
//   classify_rpc_frame   drops frames short of the event header, REQUESTs
//                        naming another service, and frames whose header
//                        origin differs from the delivering session's;
//   capability_gate      (open services) refuses a REQUEST when this node's
//                        own announcements do not list "zrpc:{service}" for
//                        the sender, remembers an admitted REQUEST's reply
//                        route and strips organisation admission headers;
//   verify_caller_origin, announces_tag, the refusal bucket table and the
//   per-sender failure limiter serve the organisation admission intake.
//
// The gate runs for every sender: a sender the node cannot name (node id 0)
// matches no allow-list, so an open service admits it and a restricted one
// refuses it.
#pragma once

#include "base/lru_cache.h"
#include "rpc/wire/frame.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace zor::rpc {

using EntityBytes = std::array<std::uint8_t, 32>;

struct ClassifiedFrame {
    std::uint64_t origin = 0;
    std::uint64_t call_id = 0;
    std::uint32_t checksum = 0;
    std::uint16_t reserved = 0;
    std::uint8_t kind = 0;
    std::uint8_t flags = 0;
};

// nullopt: drop. An origin mismatch against a known sender adds one to
// `origin_mismatches` (may be null).
std::optional<ClassifiedFrame> classify_rpc_frame(const InboundRpcFrame& frame, std::string_view service,
                                                  std::atomic<std::uint64_t>* origin_mismatches);

// One of this node's own announcements, as the gate reads it from the fold.
struct OwnAnnouncement {
    std::vector<std::string> tags;
    std::vector<std::uint64_t> allowed_nodes;
    bool restricting = false;  // allowed_subnets or allowed_groups not empty
};

// The gate's decision over this node's own announcements: refused when none
// lists `tag`; otherwise, when any announcement names nodes or restricts,
// admitted only when `sender` is among the nodes named by any of them.
bool gate_admits(const std::vector<OwnAnnouncement>& own, std::string_view tag, std::uint64_t sender);
bool announces_tag(const std::vector<OwnAnnouncement>& own, std::string_view tag);

// What the serve path reads of the node.
class ServeNodeView {
public:
    virtual ~ServeNodeView() = default;
    virtual std::uint64_t own_node_id() const = 0;
    // This node's origin hash (written into every frame it sends).
    virtual std::uint64_t local_origin() const = 0;
    virtual std::vector<OwnAnnouncement> own_announcements() const = 0;
    // The entity id of a connected peer.
    virtual std::optional<EntityBytes> peer_entity(std::uint64_t node_id) const = 0;
};

// The origin hash of a connected peer's entity; nullopt when not connected.
std::optional<std::uint64_t> peer_origin(const ServeNodeView& node, std::uint64_t node_id);

// Reply routes of admitted REQUESTs: (sender, origin, call id) -> (sender,
// arrival session), least recently used evicted. Its own lock.
struct ReplyRouteKey {
    std::uint64_t node = 0;
    std::uint64_t origin = 0;
    std::uint64_t call_id = 0;
    friend bool operator==(const ReplyRouteKey&, const ReplyRouteKey&) = default;
};
struct ReplyRouteKeyHash {
    std::size_t operator()(const ReplyRouteKey& k) const noexcept;
};
struct ReplyRoute {
    std::uint64_t node = 0;
    std::uint64_t session = 0;
    friend bool operator==(const ReplyRoute&, const ReplyRoute&) = default;
};
class ReplyRouteCache {
public:
    explicit ReplyRouteCache(std::size_t capacity) : cache_(capacity) {}
    void put(const ReplyRouteKey& k, ReplyRoute r);
    std::optional<ReplyRoute> get(const ReplyRouteKey& k);
    void remove(const ReplyRouteKey& k);
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    LruCache<ReplyRouteKey, ReplyRoute, ReplyRouteKeyHash> cache_;
};

// Records the reply route of a REQUEST whose sender is a connected peer
// whose entity's origin hash is the frame's delivery origin.
void remember_reply_route(const ServeNodeView& node, ReplyRouteCache& routes, const InboundRpcFrame& frame,
                          const ClassifiedFrame& c);

struct GateDrop {};
struct GateDenied {
    std::uint64_t origin = 0;  // the frame's delivery origin
    std::uint64_t call_id = 0;
    std::uint64_t from = 0;
};
struct GateAdmit {
    InboundRpcFrame frame;  // admission headers stripped from a REQUEST
};
using GateVerdict = std::variant<GateDrop, GateDenied, GateAdmit>;

GateVerdict capability_gate(const ServeNodeView& node, ReplyRouteCache& routes, const InboundRpcFrame& frame,
                            std::string_view service, std::string_view tag,
                            std::atomic<std::uint64_t>* origin_mismatches);

// The caller's entity id when `from` is a connected peer whose entity's
// origin hash is `header_origin`.
enum class OriginRefusal : std::uint8_t { SenderUnknown, OriginMismatch };
std::variant<EntityBytes, OriginRefusal> verify_caller_origin(const ServeNodeView& node, std::uint64_t from,
                                                              std::uint64_t header_origin);

// The bucket byte an admission refusal code goes back to the caller as:
// 4 -> 1; 9, 11, 28, 29, 32-35 and 255 -> 2; every other code -> 0.
std::uint8_t refusal_bucket(std::uint16_t code);

// Per-sender token buckets of failed organisation admissions. Settings are
// checked where they are configured; a burst of 0 refuses every sender.
struct AdmissionLimiterSettings {
    std::size_t max_entries = 4096;
    std::uint32_t burst = 16;
    std::uint32_t refill_per_sec = 1;
};
class AdmissionFailureLimiter {
public:
    using Instant = std::chrono::steady_clock::time_point;
    explicit AdmissionFailureLimiter(AdmissionLimiterSettings s) : settings_(s) {}
    // Takes one token from the sender's bucket (never below 0), creating the
    // bucket full (evicting the least recently seen when the table is full).
    void charge(std::uint64_t sender, Instant now);
    // Admission's read: refills the sender's bucket and marks it seen; false
    // (counted as limited) when it is empty. A sender without a bucket passes.
    bool admits(std::uint64_t sender, Instant now);
    // Tokens the sender has at `now` after refill, without taking one; the
    // burst for a sender without a bucket.
    std::uint32_t tokens(std::uint64_t sender, Instant now);
    std::size_t size() const;
    std::uint64_t limited() const { return limited_.load(std::memory_order_relaxed); }

private:
    struct Bucket {
        Instant refilled;
        Instant last_seen;
        std::uint32_t tokens = 0;
    };
    void refill(Bucket& b, Instant now) const;
    AdmissionLimiterSettings settings_;
    mutable std::mutex mu_;
    std::unordered_map<std::uint64_t, Bucket> buckets_;
    std::atomic<std::uint64_t> limited_{0};
};

}  // namespace zor::rpc
