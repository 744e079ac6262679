// Intake of a unary service's frames: REQUEST admission (decode, lateness,
// duplicate call, early cancel) and CANCEL handling, over the service's
// in-flight table and its table of CANCELs that came before their REQUEST.
//
// The frame handler of one service runs one frame at a time, so the
// early-cancel table is its own and unlocked. The in-flight table is shared
// with the service's call tasks, which remove their own entry when they end;
// its lock is never held while anything is woken or awaited.
//
// Times are wall-clock nanoseconds since 1970, passed in; nullopt stands for
// a clock that reads before 1970 (the lateness and age rules are skipped).
#pragma once

#include "rpc/wire/frame.h"
#include "rpc/wire/message.h"
#include "rpc/wire/trace_context.h"
#include "rt/sync.h"
#include "rt/task.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace zor::rpc {

// Identifies a unary call within a service: the sender's origin, the
// service's channel word, the frame's word at offset 4 and its call id.
struct CallKey {
    std::uint64_t sender_origin = 0;
    std::uint64_t channel_word = 0;
    std::uint64_t word4 = 0;
    std::uint64_t call_id = 0;

    friend bool operator==(const CallKey&, const CallKey&) = default;
};

struct CallKeyHash {
    std::size_t operator()(const CallKey& k) const noexcept;
};

// The cancellation a call's handler and its task share: latched, wakes all.
class RpcCallContext {
public:
    void cancel() const { token_.cancel(); }
    bool is_cancelled() const { return token_.is_cancelled(); }
    // Completes at once when already cancelled, else at the cancel.
    rt::Task<void> cancelled() const { return token_.cancelled(); }
    const rt::CancellationToken& token() const { return token_; }

private:
    rt::CancellationToken token_;
};

// Calls in flight of one unary service.
class InFlightCalls {
public:
    bool contains(const CallKey& k) const;
    // Inserts or replaces (a replaced context is dropped, not cancelled).
    void insert(const CallKey& k, std::shared_ptr<RpcCallContext> ctx);
    // Removes the entry; the removed context, if any.
    std::shared_ptr<RpcCallContext> remove(const CallKey& k);
    // Removes the entry only while it still holds `ctx` (a call task ending
    // must not remove a later call under the same key).
    bool remove_if(const CallKey& k, const RpcCallContext* ctx);
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::unordered_map<CallKey, std::shared_ptr<RpcCallContext>, CallKeyHash> calls_;
};

// CANCELs whose REQUEST has not arrived: at most 1,024, each forgotten
// once older than 30 s.
class EarlyCancels {
public:
    static constexpr std::size_t kCapacity = 1024;
    static constexpr std::uint64_t kMaxAgeNs = 30'000'000'000ull;

    // Remembers a CANCEL landing at `now`: prunes entries older than 30 s,
    // evicts the oldest when 1,024 remain, then inserts or overwrites.
    void remember(const CallKey& k, std::optional<std::uint64_t> now_ns);
    // Consumes the entry for `k`: true when it was there and at most 30 s old
    // (or the clock reads before 1970).
    bool take(const CallKey& k, std::optional<std::uint64_t> now_ns);
    std::size_t size() const { return arrivals_.size(); }

private:
    std::unordered_map<CallKey, std::uint64_t, CallKeyHash> arrivals_;
};

// The trace context of a request with the trace-context flag. Names matched ignoring ASCII case; UTF-8 values only; the last one wins;
// present only when a traceparent was found.
std::optional<TraceContext> extract_trace_context(const RpcRequest& r);

// True when `deadline_ns` lies more than 10 s before `now` (0 never does).
bool deadline_passed_on_landing(std::uint64_t deadline_ns, std::optional<std::uint64_t> now_ns);

// What REQUEST handling decided. A refusal is the response to send (empty
// header list, the status and its text); an admitted call is what the call
// task is spawned with.
struct AdmittedUnaryCall {
    RpcRequest request;
    std::shared_ptr<RpcCallContext> context;
    std::optional<TraceContext> trace;
    bool accepts_fragments = false;
};
using UnaryIntakeResult = std::variant<RpcResponse, AdmittedUnaryCall>;

class UnaryIntake {
public:
    explicit UnaryIntake(std::shared_ptr<InFlightCalls> in_flight) : in_flight_(std::move(in_flight)) {}

    // A REQUEST's body (the frame from offset 32). `org_context` is the
    // context made when an organisation-admitted call was dispatched; such
    // a call loses its "zor-org-admission" headers here.
    UnaryIntakeResult on_request(Bytes body, const CallKey& key, std::shared_ptr<RpcCallContext> org_context,
                                 std::optional<std::uint64_t> now_ns);
    // A CANCEL: cancels the call in flight, or remembers it for a REQUEST
    // still to come.
    void on_cancel(const CallKey& key, std::optional<std::uint64_t> now_ns);

    const std::shared_ptr<InFlightCalls>& in_flight() const { return in_flight_; }
    const EarlyCancels& early_cancels() const { return early_; }

private:
    std::shared_ptr<InFlightCalls> in_flight_;
    EarlyCancels early_;
};

// The refusal texts.
inline constexpr std::string_view kDeadlineOnLandingText = "deadline already passed when request landed";
inline constexpr std::string_view kDuplicateCallText = "duplicate REQUEST for already-in-flight call_id";

// Header names compare ASCII case-insensitively.
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace zor::rpc
