// The reply-subscription registry: which (target, service) pairs this node
// is already subscribed to its own reply channel at, so that only the first
// call of a service to a target pays the membership round trip.
//
// Key: (target node id, XXH3-64 of the service name). Value: the service
// name (a pair counts as present only when the stored name matches byte for
// byte, so a hash collision is no false hit) and the target's session
// generation read before the accepted subscription. A new pair is refused
// while 1,024 or more are held. A target's entries leave the registry when
// its session ends (forget_target): its roster entry for us died with the
// session, and a registry that never forgot would end up refusing every new
// target for good.
//
// Subscribing is single-flight per pair: while one call's Subscribe for a
// pair is in progress, every other call for the same pair waits for its
// outcome (within its own deadline) instead of sending one more, so a burst
// of first calls to a fresh target costs one membership round trip and
// never trips the target's subscribe rate limit.
#pragma once

#include "base/error.h"
#include "base/sharded_map.h"
#include "bus/adapter.h"
#include "mesh/membership/outcome.h"
#include "rpc/client/call_error.h"
#include "rt/sync.h"
#include "rt/task.h"
#include "wire/channel_key.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zor::rpc {

class ReannounceClaims;

class ReplySubscriptionRegistry {
public:
    static constexpr std::size_t kCap = 1024;

    ReplySubscriptionRegistry();

    // The lookup of the fast path: an entry under (target, hash) holding
    // exactly `service`.
    bool is_registered(std::uint64_t target, std::uint64_t service_hash, std::string_view service) const;
    // Inserts or replaces.
    void insert(std::uint64_t target, std::uint64_t service_hash, std::string service, std::uint64_t generation);
    // Removes the entry only while it still holds `generation`.
    bool remove_if_generation(std::uint64_t target, std::uint64_t service_hash, std::uint64_t generation);
    // Removes every entry of `target`; returns how many.
    std::size_t forget_target(std::uint64_t target);
    std::size_t size() const { return map_.len(); }

    // One Subscribe in progress for a pair. Its outcome is set once, when
    // the call that leads it finishes or is dropped (abandoned: the waiting
    // calls then try again themselves).
    class Flight {
    public:
        explicit Flight(std::string service) : service_(std::move(service)) {}
        const std::string& service() const { return service_; }
        // Taken before done() is read, so a landing in between is seen.
        rt::Notify::Ticket ticket() const { return landed_.ticket(); }
        rt::Task<void> landed(rt::Notify::Ticket t) const { return landed_.notified(t); }
        const rt::Notify& landing_signal() const { return landed_; }
        bool done() const;
        // nullopt: abandoned; an empty inner error: subscribed.
        std::optional<std::optional<RpcCallError>> outcome() const;

    private:
        friend class ReplySubscriptionRegistry;
        std::string service_;
        rt::Notify landed_;
        mutable std::mutex mu_;
        bool done_ = false;                                    // guarded by mu_
        std::optional<std::optional<RpcCallError>> outcome_;  // guarded by mu_
    };
    // The flight in progress for (target, hash), or a new one this caller
    // leads (second: true).
    std::pair<std::shared_ptr<Flight>, bool> join_flight(std::uint64_t target, std::uint64_t service_hash,
                                                         std::string_view service);
    // Ends the flight: records its outcome (nullopt: abandoned), takes it
    // out of the table and wakes its waiters.
    void land(std::uint64_t target, std::uint64_t service_hash, const std::shared_ptr<Flight>& flight,
              std::optional<std::optional<RpcCallError>> outcome);
    std::size_t flights_in_progress() const;
    // Calls waiting for another call's Subscribe now.
    std::size_t calls_waiting() const { return waiting_.load(std::memory_order_acquire); }
    void note_waiting(bool begins) {
        if (begins) {
            waiting_.fetch_add(1, std::memory_order_acq_rel);
        } else {
            waiting_.fetch_sub(1, std::memory_order_acq_rel);
        }
    }

private:
    struct Entry {
        std::shared_ptr<const std::string> service;
        std::uint64_t generation = 0;
    };
    ShardedMap<std::pair<std::uint64_t, std::uint64_t>, Entry> map_;
    ShardedMap<std::pair<std::uint64_t, std::uint64_t>, std::shared_ptr<Flight>> flights_;
    std::atomic<std::size_t> waiting_{0};
};

// What subscribing needs of the node.
class ReplySubscribeOps {
public:
    virtual ~ReplySubscribeOps() = default;
    // The target's current session generation (0 without a session).
    virtual std::uint64_t session_generation(std::uint64_t target) = 0;
    // A Subscribe of this node to `reply` at `target`, awaited.
    virtual rt::Task<Result<mesh::MembershipOutcome, bus::AdapterError>> subscribe(std::uint64_t target,
                                                                                wire::ChannelKey reply) = 0;
    // Re-announces this node's capabilities (300 s); false when it failed.
    virtual rt::Task<bool> reannounce() = 0;
    // Makes inbound events of `reply` reach the reply router (idempotent).
    virtual void index_reply_channel(const wire::ChannelKey& reply) = 0;
};

// Makes sure this node is subscribed to its reply channel for `service` at
// `target`: at once when the registry holds the pair; otherwise up to three
// Subscribes (a refusal for Unauthorized is retried after a re-announcement,
// when a claim allows one, and 8 ms, then 16 ms), the reply channel indexed,
// the pair recorded, and the target's session generation checked again.
// Every failure is NoRoute for the target. A call that finds another's
// Subscribe of the pair in progress waits for it and shares its outcome;
// past `deadline` (monotonic) it stops waiting with Timeout.
rt::Task<Result<void, RpcCallError>> ensure_reply_subscription(
    std::shared_ptr<ReplySubscriptionRegistry> registry, std::shared_ptr<ReannounceClaims> claims,
    std::shared_ptr<ReplySubscribeOps> ops, std::uint64_t target, std::string service, wire::ChannelKey reply,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace zor::rpc
