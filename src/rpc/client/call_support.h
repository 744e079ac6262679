// State that outgoing calls share on a node rather than own: the call-event
// observer, the re-announce claims, the call-id source and the call span
// through which a streaming call reports its event once.
//
// Cancel signals are the node's CancelTable (mesh/cancel_table.h): a call
// holds a CancelWaiter for its token while it waits, and a cancel latches
// and wakes every call holding the token, including one that acquires it
// within 120 s after the cancel.
#pragma once

#include "base/swap_slot.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

namespace zor::rpc {

// How an outgoing call ended, as its event reports it.
struct CallEventStatus {
    enum class Kind : std::uint8_t { Ok, Error, Timeout, Canceled };
    Kind kind = Kind::Ok;
    std::string message;  // Error only

    static CallEventStatus ok() { return {Kind::Ok, {}}; }
    static CallEventStatus error(std::string m) { return {Kind::Error, std::move(m)}; }
    static CallEventStatus timeout() { return {Kind::Timeout, {}}; }
    static CallEventStatus canceled() { return {Kind::Canceled, {}}; }
    friend bool operator==(const CallEventStatus&, const CallEventStatus&) = default;
};

// One finished outgoing call, fields in their documented order.
struct RpcCallEvent {
    std::string method;           // the service name
    CallEventStatus status;
    std::uint64_t caller = 0;     // this node's id
    std::uint64_t callee = 0;     // the target node id
    std::uint64_t ts_unix_ms = 0; // wall clock when recorded; 0 before 1970
    std::uint32_t latency_ms = 0;
    std::uint32_t request_bytes = 0;
    std::uint32_t response_bytes = 0;
    std::uint8_t direction = 0;   // 0: outbound, the only value recorded here
};

using CallObserver = std::function<void(const RpcCallEvent&)>;

// The node's call observer slot and the event builder. The observer runs
// synchronously on the reporting task; replacing it never disturbs a call
// that already loaded the old one.
class CallEvents {
public:
    explicit CallEvents(std::uint64_t local_node_id) : local_node_id_(local_node_id) {}

    void set_observer(std::optional<CallObserver> observer);
    // Builds the event (caller = this node, now on the wall clock, direction
    // 0) and hands it to the observer; nothing when none is installed.
    void record(std::uint64_t callee, std::string method, std::uint32_t latency_ms, CallEventStatus status,
                std::uint32_t request_bytes, std::uint32_t response_bytes) const;

private:
    std::uint64_t local_node_id_;
    SwapSlot<CallObserver> observer_;
};

// Limits how often the node re-announces its capabilities to peers that
// refused one of its reply-channel subscriptions: each target at most once
// until its claim is released, and at most 8 claims per 10-second window.
class ReannounceClaims {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint32_t kClaimsPerWindow = 8;
    static constexpr std::chrono::seconds kWindow{10};

    bool claim(std::uint64_t target, Clock::time_point now);
    bool claim(std::uint64_t target) { return claim(target, Clock::now()); }
    // After a failed re-announcement: the target may be claimed again and
    // its window slot is given back (the count never goes below 0).
    void release(std::uint64_t target);

    std::uint32_t window_count() const;

private:
    // One lock over the set and the window, so a claim is charged and
    // recorded in one step and a lost race never needs a refund.
    mutable std::mutex mu_;
    std::unordered_set<std::uint64_t> claimed_;
    std::optional<Clock::time_point> start_;
    std::uint32_t count_ = 0;
};

// The id of a new call: the next 8 bytes (little-endian) of a per-thread
// pool of 512 random bytes; never 0 (a drawn 0 becomes 1).
std::uint64_t next_call_id();

// The record from which a streaming call reports its event, once.
class CallSpan {
public:
    enum Outcome : std::uint8_t { kNone = 0, kOk = 1, kError = 2, kTimeout = 3 };
    using Clock = std::chrono::steady_clock;

    CallSpan(std::shared_ptr<const CallEvents> events, std::string method, std::uint64_t callee,
             Clock::time_point opened = Clock::now())
        : events_(std::move(events)), method_(std::move(method)), callee_(callee), opened_(opened) {}

    void set_ok() { outcome_.store(kOk, std::memory_order_release); }
    void set_timeout() { outcome_.store(kTimeout, std::memory_order_release); }
    // Replaces the status message and sets the outcome to error.
    void record_error(std::string text);
    void add_request_bytes(std::uint32_t n) { request_bytes_.fetch_add(n, std::memory_order_relaxed); }
    void set_request_bytes(std::uint32_t n) { request_bytes_.store(n, std::memory_order_relaxed); }
    void add_response_bytes(std::uint32_t n) { response_bytes_.fetch_add(n, std::memory_order_relaxed); }

    // Reports the call event the first time only: ok, error (the status
    // message or an empty text), timeout, or canceled when nothing was
    // recorded; latency is whole ms since opening, cut to 32 bits, 0 when
    // `now` lies before the opening.
    void report(Clock::time_point now = Clock::now());
    bool reported() const { return reported_.load(std::memory_order_acquire); }
    Clock::time_point opened() const { return opened_; }

private:
    std::shared_ptr<const CallEvents> events_;
    std::string method_;
    std::uint64_t callee_;
    Clock::time_point opened_;
    std::mutex message_mu_;
    std::optional<std::string> message_;
    std::atomic<std::uint32_t> request_bytes_{0};
    std::atomic<std::uint32_t> response_bytes_{0};
    std::atomic<std::uint8_t> outcome_{kNone};
    std::atomic<bool> reported_{false};
};

}  // namespace zor::rpc
