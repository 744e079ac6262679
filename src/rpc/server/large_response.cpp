#include "rpc/server/large_response.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in the transfer (a known false positive: both sides are
// awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/duration.h"
#include "channel/name.h"
#include "rpc/serve/service_names.h"
#include "rpc/wire/fragment.h"
#include "rpc/wire/frame.h"
#include "rt/join.h"
#include "rt/select.h"
#include "rt/time.h"
#include "wire/channel_key.h"

#include <algorithm>
#include <vector>

namespace zor::rpc {

namespace {

using Clock = std::chrono::steady_clock;

enum class TransferEnd : std::uint8_t { Done, Stop, DeadlineReached, SendFailed };

// The monotonic instant no fragment is sent after: the request's deadline,
// but never more than the cap from now.
Clock::time_point transfer_deadline(std::uint64_t deadline_ns, std::chrono::nanoseconds cap) {
    const auto now = Clock::now();
    if (deadline_ns == 0) return now + cap;
    const std::uint64_t wall = wall_nanos();
    const std::uint64_t remaining = deadline_ns > wall ? deadline_ns - wall : 0;
    return now + std::min<std::chrono::nanoseconds>(std::chrono::nanoseconds(remaining), cap);
}

// Ends when the session the transfer is pinned to is gone. Holds the link
// for as long as it waits.
rt::Task<void> watch_session(std::shared_ptr<LargeResponseLink> link, TransferRoute route) {
    auto ended = link->session_ended(route.target, route.session);
    co_await std::move(ended);
}

rt::Task<TransferEnd> send_entries(std::shared_ptr<LargeResponseLink> link, TransferRoute route,
                                   RpcFrameHeader meta, std::vector<RpcResponse> entries,
                                   std::shared_ptr<RpcCallContext> context, Clock::time_point deadline) {
    for (auto& entry : entries) {
        if (context->is_cancelled()) co_return TransferEnd::Stop;
        if (Clock::now() >= deadline) co_return TransferEnd::DeadlineReached;
        BytesMut frame;
        frame.resize(kRpcMetaLen);
        write_rpc_meta(frame.data(), meta);
        if (!RpcResponse::encode(entry, frame)) co_return TransferEnd::SendFailed;  // fragment_response checked it
        entry = RpcResponse{};                                                     // released once encoded
        const bool sent = co_await link->send_fragment(route, frame.freeze());
        if (!sent) co_return TransferEnd::SendFailed;
    }
    co_return TransferEnd::Done;
}

rt::Task<void> reply_transfer_failure(std::shared_ptr<LargeResponseLink> link, TransferRoute route,
                                      RpcFrameHeader header, std::string_view message, RpcStatus status,
                                      std::chrono::nanoseconds bound) {
    RpcResponse failure = large_response_failure(message);
    failure.status = status;
    BytesMut body;
    if (!RpcResponse::encode(failure, body)) co_return;  // a fixed short text: always within bounds
    header.channel_hash = route.channel_hash;
    Bytes frame = build_rpc_frame(header, body.freeze().span());
    // Given the bound, then dropped; nothing is retried.
    auto sending = link->send_failure(route, std::move(frame));
    (void)co_await rt::timeout(bound, std::move(sending));
}

rt::Task<void> send_large_response(std::string service, std::shared_ptr<LargeResponseLink> link,
                                   std::shared_ptr<rt::Semaphore> slots, std::shared_ptr<ReplyRouteCache> routes,
                                   LargeResponseTimings timings, LargeResponseJob job) {
    if (routes) routes->remove(ReplyRouteKey{job.target, job.caller_origin, job.call_id});
    const Clock::time_point deadline = transfer_deadline(job.deadline_ns, timings.transfer_cap);

    if (job.context->is_cancelled() || link->shutting_down() || !link->session_current(job.target, job.session))
        co_return;
    auto name = channel::ChannelName::make(reply_channel_name(service, job.caller_origin));
    if (!name) co_return;  // no reply could ever be addressed

    TransferRoute route;
    route.target = job.target;
    route.session = job.session;
    route.channel_hash = wire::channel_hash(name->str());
    route.routing_word = route.channel_hash | (std::uint64_t{1} << 48);
    route.caller_origin = job.caller_origin;
    route.call_id = job.call_id;
    RpcFrameHeader meta;
    meta.kind = static_cast<std::uint8_t>(RpcFrameKind::Response);
    meta.origin = link->local_origin();
    meta.call_id = job.call_id;

    auto permit = slots->try_acquire(1);
    if (!permit) {
        job.response = RpcResponse{};
        co_await reply_transfer_failure(link, route, meta, kSenderCapacityText,
                                        RpcStatus(RpcStatus::Kind::Overloaded), timings.failure_reply_bound);
        co_return;
    }

    std::vector<RpcResponse> entries;
    fragment_response(std::move(job.response), entries);

    // Four branches, earliest listed wins: cancellation, deadline, the
    // session's end, send loop. The losers are aborted with this frame (a
    // send in progress included).
    const rt::JoinHandle<void> watch_handle = rt::spawn(watch_session(link, route));
    const rt::JoinHandle<TransferEnd> send_handle =
        rt::spawn(send_entries(link, route, meta, std::move(entries), job.context, deadline));
    struct AbortOnExit {
        const rt::JoinHandle<void>& w;
        const rt::JoinHandle<TransferEnd>& s;
        ~AbortOnExit() {
            w.abort();
            s.abort();
        }
    } abort_on_exit{watch_handle, send_handle};

    auto got = co_await rt::select<rt::Order::Biased>(rt::on_cancelled(job.context->token()),
                                                      rt::on_sleep_until(deadline), rt::on_join(watch_handle),
                                                      rt::on_join(send_handle));
    TransferEnd end = TransferEnd::Stop;
    switch (got.index()) {
        case 0: end = TransferEnd::Stop; break;
        case 1: end = TransferEnd::DeadlineReached; break;
        case 2: end = TransferEnd::Stop; break;
        case 3: {
            auto& joined = std::get<3>(got);
            end = joined ? *joined : TransferEnd::SendFailed;
            break;
        }
    }
    watch_handle.abort();
    send_handle.abort();

    if (end == TransferEnd::DeadlineReached || end == TransferEnd::SendFailed) {
        const std::string_view message = end == TransferEnd::DeadlineReached ? kTransferDeadlineText
                                                                             : kFragmentSendFailedText;
        co_await reply_transfer_failure(link, route, meta, message, RpcStatus(RpcStatus::Kind::Internal),
                                        timings.failure_reply_bound);
    }
    // The permit goes back to the node's slots here, however the transfer ends.
}

}  // namespace

rt::Task<void> LargeResponseSender::transfer(LargeResponseJob job) const {
    return send_large_response(service_, link_, slots_, routes_, timings_, std::move(job));
}

}  // namespace zor::rpc
