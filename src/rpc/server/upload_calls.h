// What client-streaming and duplex services share on the serving side: the
// REQUEST_CHUNK body, the handler's request stream, and the per-service call
// tables the frame handler and the call tasks use.
//
// A call's request stream is a bounded channel of 1,024 items. The frame
// handler pushes without waiting (an item that does not fit is dropped and
// counted); its sending half sits in the request-route table until the
// caller's stream ends (REQUEST_END, a REQUEST flagged 0x0020, CANCEL, the
// call's end or the service's close), and the handler sees the end after the
// items already queued.
//
// Each table has its own short lock, never held across an await, a push
// or another table's lock.
#pragma once

#include "rpc/server/unary_call.h"
#include "rpc/server/unary_intake.h"
#include "rpc/server/upload_grants.h"
#include "rpc/wire/error.h"
#include "rpc/wire/message.h"
#include "rt/mpsc.h"
#include "rt/sync.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace zor::rpc {

inline constexpr std::size_t kRequestStreamCapacity = 1024;

// REQUEST_CHUNK (kind 21) body, the frame from offset 32: call id (u64),
// flags (u16; 0x0020 ends the stream), a header list (read, then
// discarded), the body length (u32, at most 4 MiB) and the body. Bytes
// after the body are ignored.
struct RpcRequestChunk {
    std::uint64_t call_id = 0;
    std::uint16_t flags = 0;
    Bytes body;
};
Result<RpcRequestChunk, RpcWireError> decode_request_chunk(Bytes input);

// Why a frame of an upload call was dropped without a reply; counted per
// service.
struct UploadDropCounters {
    std::atomic<std::uint64_t> chunk_undecodable{0};
    std::atomic<std::uint64_t> chunk_call_id_mismatch{0};
    std::atomic<std::uint64_t> chunk_no_stream{0};   // no open request stream for the call
    std::atomic<std::uint64_t> chunk_stream_full{0};  // the handler is 1,024 items behind
    std::atomic<std::uint64_t> short_frame{0};        // under its header, or an unhandled kind
    std::atomic<std::uint64_t> grant_ignored{0};      // wrong length, zero credit or no window
};

// The handler's side of a call's request stream. With a request window,
// every item taken asks the service's batcher for one credit back to the
// caller.
class RequestStream {
public:
    RequestStream(rt::mpsc::Receiver<Bytes> rx, UploadGrantHook grants, UploadGrantRequest address)
        : rx_(std::move(rx)), grants_(std::move(grants)), address_(address) {}
    RequestStream(RequestStream&&) noexcept = default;
    RequestStream& operator=(RequestStream&&) noexcept = default;

    // The next item in arrival order; nullopt once the caller's stream ended
    // and every queued item was taken.
    rt::Task<std::optional<Bytes>> recv();
    // Whether the call returns upload credit.
    bool grants_credit() const { return static_cast<bool>(grants_); }

private:
    rt::mpsc::Receiver<Bytes> rx_;
    UploadGrantHook grants_;
    UploadGrantRequest address_;  // credits 1
};

// One call in flight: its cancellation and, until the caller's stream ends,
// its request route.
struct UploadCallEntry {
    std::shared_ptr<RpcCallContext> context;
    // An organisation-admitted call's record, finished when the last holder
    // of the entry (the call task) lets go.
    std::shared_ptr<void> admission;
};

class UploadCallTables {
public:
    // In flight.
    bool in_flight(const CallKey& k) const;
    void insert_in_flight(const CallKey& k, std::shared_ptr<UploadCallEntry> e);  // replaces
    std::shared_ptr<UploadCallEntry> take_in_flight(const CallKey& k);
    std::shared_ptr<UploadCallEntry> find_in_flight(const CallKey& k) const;
    // Removes the entry only while it is still `e` (a later call under the
    // same key keeps its own).
    void remove_in_flight_if(const CallKey& k, const UploadCallEntry* e);

    // Request routes: the sending half of each open request stream.
    // `owner` is the call's entry, so a call ending removes only its own.
    void insert_route(const CallKey& k, const UploadCallEntry* owner, rt::mpsc::Sender<Bytes> tx);  // replaces
    std::optional<rt::mpsc::Sender<Bytes>> find_route(const CallKey& k) const;
    void remove_route(const CallKey& k);
    void remove_route_if(const CallKey& k, const UploadCallEntry* owner);

    // Response windows (duplex calls with a stream window).
    void insert_window(const CallKey& k, std::shared_ptr<rt::Semaphore> w);  // replaces
    std::shared_ptr<rt::Semaphore> find_window(const CallKey& k) const;
    std::shared_ptr<rt::Semaphore> take_window(const CallKey& k);
    void remove_window_if(const CallKey& k, const rt::Semaphore* w);

    // Retires one call (a CANCEL, or the service closing): takes it out of
    // flight, cancels its context, ends its request stream and closes its
    // window; the call then answers with status 5. Unknown keys: nothing.
    // True when a call was retired.
    bool retire(const CallKey& k);
    // Retires every call in flight (the service closed).
    void retire_all();
    std::size_t in_flight_count() const;

    UploadDropCounters drops;

private:
    mutable std::mutex in_flight_mu_;
    std::unordered_map<CallKey, std::shared_ptr<UploadCallEntry>, CallKeyHash> in_flight_;
    mutable std::mutex routes_mu_;
    struct Route {
        const UploadCallEntry* owner = nullptr;
        rt::mpsc::Sender<Bytes> tx;
    };
    std::unordered_map<CallKey, Route, CallKeyHash> routes_;
    mutable std::mutex windows_mu_;
    std::unordered_map<CallKey, std::shared_ptr<rt::Semaphore>, CallKeyHash> windows_;
};

// A REQUEST_CHUNK (the frame from offset 32) for the call `key` whose frame
// header names `header_call_id`: decoded, checked, pushed without waiting;
// the ending chunk closes the stream. Every drop is counted in `tables.drops`.
void deliver_request_chunk(UploadCallTables& tables, const CallKey& key, std::uint64_t header_call_id, Bytes payload);

// Opens a call's request stream from its REQUEST: the body is the first
// item unless it is empty and the REQUEST ends the stream (0x0020); without
// 0x0020 the sending half becomes the call's route.
rt::mpsc::Receiver<Bytes> open_request_stream(UploadCallTables& tables, const CallKey& key,
                                              const UploadCallEntry* owner, const RpcRequest& request);

}  // namespace zor::rpc

namespace zor::rpc {

// What organisation admission brings to a REQUEST: the call's context
// (already wired to the admitted record's outside outcomes) and the record
// to keep until the call ends. Empty for open services.
struct UploadAdmission {
    std::shared_ptr<RpcCallContext> context;
    std::shared_ptr<void> record;
};

// What a client-streaming or duplex handler sees of its call.
struct UploadCallInfo {
    RpcHeaders headers;
    std::shared_ptr<RpcCallContext> context;  // cancelled by CANCEL, the deadline or the service's close
    ReplyAddress address;
    std::uint64_t caller_origin = 0;
    std::uint64_t call_id = 0;
    std::uint64_t deadline_ns = 0;  // absolute, ns since 1970; 0: none
    std::optional<TraceContext> trace;
};

// What a client-streaming or duplex handler is told of its call; the
// request's headers are moved out.
UploadCallInfo upload_call_info(std::shared_ptr<RpcCallContext> context, const ReplyAddress& address,
                                RpcRequest& request);

// Nanoseconds left until a call's absolute deadline by the wall clock now,
// saturating at 0 (a clock before 1970 leaves the whole deadline); nullopt
// for no deadline (0).
std::optional<std::uint64_t> upload_time_left_ns(std::uint64_t deadline_ns);

// The terminal response of an upload call: a deadline message first (status
// 3), then a cancellation (status 5 with `cancel_text`), then `handler`'s.
RpcResponse upload_terminal_response(const std::optional<std::string>& deadline_message, bool cancelled,
                                     std::string_view cancel_text, RpcResponse handler);

}  // namespace zor::rpc
