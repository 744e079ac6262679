// The intake steps client-streaming and duplex services share: a frame's
// call address, the admission of a REQUEST into the call tables, and the
// handler run under the call's deadline. Included only by the two shapes'
// call files.
#pragma once

#include "rpc/serve/metrics.h"
#include "rpc/server/call_scope.h"
#include "rpc/server/unary_call.h"
#include "rpc/server/upload_calls.h"
#include "rpc/wire/frame.h"
#include "rt/join.h"
#include "rt/select.h"
#include "rt/task.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zor::rpc {

// What a client-streaming or duplex service's frame handler and call tasks
// share besides the handler.
struct UploadServeParts {
    ResponseSender send;  // the service's reply path
    // The refusal of a REQUEST under the call id of a call still running:
    // sent like a last response, but the remembered reply route under that
    // key is left to the running call, which still needs it. Empty: `send`.
    ResponseSender refuse_duplicate;
    std::shared_ptr<UploadCallTables> tables;
    UploadGrantHook grants;                       // empty: the service returns no upload credit
    std::shared_ptr<RpcServiceCounters> metrics;  // may be empty
    // Where the calls, their handlers and pumps and the refusals sent on
    // their own run; its stop ends a call at once as cancelled.
    CallScope calls;
};

// The call a frame belongs to, read from its header (origin at 4, call id
// at 12): the key in the call tables and where its replies go.
struct UploadFrameCall {
    RpcFrameKind kind{};
    CallKey key;
    ReplyAddress address;
};
// One frame of an upload service, as delivered (the whole frame, header and
// channel-hash word included): a REQUEST goes to `admit`; a REQUEST_CHUNK
// to its call's request stream; a CANCEL retires its call; with
// `takes_grants` (duplex), a REQUEST_GRANT adds to its call's response
// window (ignored and counted without one). Frames under 24 bytes, a
// REQUEST or REQUEST_CHUNK under 32 and every other kind are dropped and
// counted as short frames. Never waits.
void dispatch_upload_frame(UploadCallTables& tables, const InboundRpcFrame& frame, bool takes_grants,
                           const std::function<void(const UploadFrameCall&)>& admit);

// A REQUEST taken into the call tables: the call is in flight with its
// request stream open.
struct UploadCallStart {
    UploadCallInfo info;
    CallKey key;
    std::shared_ptr<UploadCallEntry> entry;
    RequestStream stream;
};
// A REQUEST refused before any table was touched.
struct UploadRefusal {
    RpcStatus status;
    std::string text;
    bool call_running = false;  // a call runs under the same key
};
// Decodes the REQUEST (the frame from offset 32; MalformedRequest when it
// does not decode), checks it carries every flag of `required_flags`
// (Internal `flags_text` otherwise) and that no call runs under its key
// (Internal, the duplicate text), then enters the call: entry in flight,
// request stream opened, upload credit returned through `grants` when the
// REQUEST asks for a request window.
std::variant<UploadCallStart, UploadRefusal> admit_upload_request(const UploadServeParts& serve,
                                                                  const InboundRpcFrame& frame,
                                                                  const UploadFrameCall& call,
                                                                  UploadAdmission admission,
                                                                  std::uint16_t required_flags,
                                                                  std::string_view flags_text);

// Runs application code: an exception escaping `call` (made and awaited
// here) becomes the handler's panic.
template <class R, class Call>
rt::Task<R> call_catching_panics(Call call) {
    try {
        auto work = call();
        R r = co_await std::move(work);
        co_return r;
    } catch (const std::exception& e) {
        co_return R{HandlerPanic{std::string(e.what())}};
    } catch (...) {
        co_return R{HandlerPanic{std::nullopt}};
    }
}

// Sends `response`, the refusal `why`, from a task of its own: through the
// duplicate's path when a call runs under its key, else as a last response.
void send_upload_refusal(const UploadServeParts& serve, const ReplyAddress& address, const UploadRefusal& why,
                         RpcResponse response);

// How a handler run under a deadline and its scope's stop ended.
enum class HandlerCut : std::uint8_t { None, Deadline, Stop };

// The end of such a run: the handler's result (a task that failed counts as
// its panic), or, when it was cut off, why. (Not an aggregate: it travels
// through co_await.)
template <class R>
struct HandlerRunEnd {
    explicit HandlerRunEnd(std::optional<R> r, HandlerCut c = HandlerCut::None) : result(std::move(r)), cut(c) {}
    std::optional<R> result;
    HandlerCut cut = HandlerCut::None;
};

// Runs the handler's `work` as a task of `scope` until it ends, `left`
// nanoseconds pass (nullopt: no deadline) or the scope stops. A handler cut
// off by the deadline or the stop was aborted and has unwound, letting go of
// everything it held. However this task ends (aborted included), a handler
// still running is stopped with it.
template <class R>
rt::Task<HandlerRunEnd<R>> run_handler_until(CallScope scope, rt::Task<R> work, std::optional<std::uint64_t> left) {
    rt::JoinHandle<R> handler = scope.spawn(std::move(work));
    struct AbortOnExit {
        const rt::JoinHandle<R>& h;
        ~AbortOnExit() { h.abort(); }
    } abort_handler{handler};
    const rt::CancellationToken stop = scope.stop();
    // No deadline: a sleep that never ends first.
    const auto until = left ? std::chrono::steady_clock::now() + std::chrono::nanoseconds(*left)
                            : std::chrono::steady_clock::time_point::max();
    auto got = co_await rt::select<rt::Order::Biased>(rt::on_join(handler), rt::on_cancelled(stop),
                                                      rt::on_sleep_until(until));
    HandlerCut cut = got.index() == 1 ? HandlerCut::Stop : HandlerCut::Deadline;
    if (got.index() == 0) {
        auto& joined = std::get<0>(got);
        if (joined) co_return HandlerRunEnd<R>(std::move(*joined));
        // A handler refused by a stopping scope never ran: the stop cut it.
        if (!stop.is_cancelled()) co_return HandlerRunEnd<R>(R{HandlerPanic{std::string(joined.error().text)}});
        cut = HandlerCut::Stop;
    }
    handler.abort();
    auto unwound = handler.join_uncancellable();
    (void)co_await std::move(unwound);
    co_return HandlerRunEnd<R>(std::nullopt, cut);
}

// How the handler of an upload call ended: its outcome, and the deadline
// text when the deadline ended the call (unless a cancel came first, which
// keeps status 5).
// (Not an aggregate: it travels through co_await.)
template <class R>
struct UploadHandlerEnd {
    UploadHandlerEnd(R o, std::optional<std::string> message)
        : outcome(std::move(o)), deadline_message(std::move(message)) {}
    R outcome;
    std::optional<std::string> deadline_message;
};

// Runs `work` under the call's absolute deadline (ns since 1970, 0: none):
// with the deadline already gone, `work` is dropped unrun ("expired"); if it
// passes while the handler runs, the handler is cut off ("exceeded").
// Either way the call's context is cancelled and the outcome is the text.
// When the scope stops first (the node shuts down) the handler is cut off
// and the context cancelled: the call ends as cancelled.
template <class R>
rt::Task<UploadHandlerEnd<R>> run_upload_handler(CallScope scope, std::shared_ptr<RpcCallContext> context,
                                                 rt::Task<R> work, std::uint64_t deadline_ns,
                                                 std::string_view expired_text, std::string_view exceeded_text) {
    UploadHandlerEnd<R> end(R{HandlerErrorText{}}, std::nullopt);
    auto expire = [&](std::string_view text) {
        if (!context->is_cancelled()) end.deadline_message = std::string(text);
        context->cancel();
        end.outcome = HandlerErrorText{std::string(text)};
    };
    const std::optional<std::uint64_t> left = upload_time_left_ns(deadline_ns);
    if (left && *left == 0) {
        expire(expired_text);
        co_return end;
    }
    auto running = run_handler_until(scope, std::move(work), left);
    HandlerRunEnd<R> ran = co_await std::move(running);
    if (ran.result) {
        end.outcome = std::move(*ran.result);
    } else if (ran.cut == HandlerCut::Deadline) {
        expire(exceeded_text);
    } else {
        context->cancel();
    }
    co_return end;
}

// Records the handler's end in the service's counters (when it has them).
void record_upload_handler_end(RpcServiceCounters* metrics, std::chrono::steady_clock::time_point start,
                               bool panicked);

// The call leaves its tables, only where the entries are still its own:
// in flight, its request route (which ends its request stream) and its
// response window (null: none).
void leave_upload_tables(UploadCallTables& tables, const CallKey& key, const UploadCallEntry* entry,
                         const rt::Semaphore* window);

}  // namespace zor::rpc
