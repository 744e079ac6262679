// Intake of a server-streaming service's frames and the per-service call
// tables the streaming paths share: calls in flight (their cancellation),
// credit windows (one semaphore per flow-controlled call) and admission
// entries of calls that came through organisation admission.
//
// Each table has its own short lock, never held across an await or a send.
// Lock order where two are held: stream-window table, admission table,
// a call slot. The in-flight table's lock is never held with another.
#pragma once

#include "mesh/rpc_server_state.h"
#include "rpc/server/unary_intake.h"
#include "rpc/wire/frame.h"
#include "rpc/wire/message.h"
#include "rt/sync.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace zor::rpc {

inline constexpr std::string_view kServerStreamFlagsText =
    "REQUEST on a server-streaming service must set FLAG_RPC_STREAMING_RESPONSE and must not set "
    "FLAG_RPC_CLIENT_STREAMING_REQUEST";

// The first header named `name` (ASCII case ignored): its value as a decimal
// u32 (an optional '+', digits only, no overflow, UTF-8). Anything else, or
// no such header, is absent; later headers of the name are never looked at.
std::optional<std::uint32_t> parse_window_header(const RpcHeaders& headers, std::string_view name);

// The credit of a REQUEST_GRANT frame: exactly 36 bytes, a big-endian u32 at
// 32..36, non-zero. nullopt for anything else.
std::optional<std::uint32_t> parse_request_grant(std::span<const std::uint8_t> frame);

// Nanoseconds left until `deadline_ns` (saturating at 0); nullopt without a
// deadline. A clock before 1970 leaves the whole deadline as remaining.
std::optional<std::uint64_t> deadline_remaining_ns(std::uint64_t deadline_ns, std::optional<std::uint64_t> now_ns);

// Shared by a streaming call's task, its response pump and its cleanup.
class StreamCallSlot {
public:
    // The handler's result, once it returned (StreamEnd or Failed).
    void set_handler_result(mesh::CallOutcome result);
    // Decides the call's outcome when none is decided: the handler's result,
    // or ResponsePumpFailed while it is still pending; marks it taken.
    // Returns the outcome (the one decided earlier, if any).
    mesh::CallOutcome take_handler_result();
    // Decides an outcome set from outside the handler when none is decided.
    bool set_outcome(mesh::CallOutcome o);
    std::optional<mesh::CallOutcome> outcome() const;
    // True once the outcome is decided or the handler result was taken: no
    // more credit is granted.
    bool ended() const;

private:
    mutable std::mutex mu_;
    std::optional<mesh::CallOutcome> handler_result_;
    bool taken_ = false;
    std::optional<mesh::CallOutcome> outcome_;
};

// A streaming call that came through organisation admission.
struct StreamAdmissionEntry {
    std::shared_ptr<mesh::RpcServerState> state;  // may be empty
    mesh::CallKey record_key;
    mesh::CallHandle handle = 0;
    std::shared_ptr<StreamCallSlot> slot;
    std::shared_ptr<mesh::CompletionSlot> completion;
};

class StreamCallTables {
public:
    // In flight.
    bool in_flight(const CallKey& k) const;
    void insert_in_flight(const CallKey& k, std::shared_ptr<RpcCallContext> ctx);
    std::shared_ptr<RpcCallContext> take_in_flight(const CallKey& k);
    std::shared_ptr<RpcCallContext> find_in_flight(const CallKey& k) const;
    std::vector<CallKey> in_flight_keys() const;
    // Credit windows.
    std::shared_ptr<rt::Semaphore> open_stream_window(const CallKey& k, std::uint32_t initial);
    std::shared_ptr<rt::Semaphore> take_stream_window(const CallKey& k);
    // Admission entries.
    void insert_admission(const CallKey& k, std::shared_ptr<StreamAdmissionEntry> e);
    std::shared_ptr<StreamAdmissionEntry> find_admission(const CallKey& k) const;
    std::shared_ptr<StreamAdmissionEntry> take_admission(const CallKey& k);

    // Removals by an ending call: only while the entry is still its own, so
    // a later call under the same key keeps its entries.
    void remove_in_flight_if(const CallKey& k, const RpcCallContext* ctx);
    void remove_stream_window_if(const CallKey& k, const rt::Semaphore* window);
    void remove_admission_if(const CallKey& k, const StreamCallSlot* slot);

    // Adds a grant's credit to the call's window unless the call has none or
    // has ended. True when credit was added.
    bool grant(const CallKey& k, std::uint32_t credit);

private:
    mutable std::mutex in_flight_mu_;
    std::unordered_map<CallKey, std::shared_ptr<RpcCallContext>, CallKeyHash> in_flight_;
    mutable std::mutex window_mu_;
    std::unordered_map<CallKey, std::shared_ptr<rt::Semaphore>, CallKeyHash> windows_;
    mutable std::mutex admission_mu_;
    std::unordered_map<CallKey, std::shared_ptr<StreamAdmissionEntry>, CallKeyHash> admissions_;
};

struct AdmittedStreamCall {
    RpcRequest request;
    std::shared_ptr<RpcCallContext> context;
    std::shared_ptr<rt::Semaphore> window;  // empty: no flow control
    std::optional<TraceContext> trace;
    std::optional<std::uint64_t> deadline_in_ns;  // from now; nullopt: none
    std::shared_ptr<StreamCallSlot> slot;
};
// A refusal carries ("zrpc-streaming", "end").
using StreamIntakeResult = std::variant<RpcResponse, AdmittedStreamCall>;

// REQUEST of a server-streaming service (the frame's body from offset 32).
StreamIntakeResult admit_server_stream_request(StreamCallTables& tables, Bytes body, const CallKey& key,
                                               std::optional<std::uint64_t> now_ns);
// CANCEL: with an admission entry, cancels the call's context and completes
// its record (or its slot) with Cancelled; otherwise takes the call out of
// flight, cancels it and takes its window out and closes it, so a pump
// waiting for credit ends rather than waiting for a grant that will never
// come. Unknown keys: nothing.
void cancel_server_stream(StreamCallTables& tables, const CallKey& key);

}  // namespace zor::rpc
