#include "rpc/client/stream_parts.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair when a coroutine is inlined into its caller; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/duration.h"
#include "rpc/client/client_state.h"
#include "rpc/client/client_stream.h"
#include "rpc/client/server_stream.h"
#include "rt/select.h"
#include "rt/time.h"

#include <limits>

namespace zor::rpc {

namespace {

using Clock = std::chrono::steady_clock;

// Publishes the frame that carries `body`: the REQUEST while nothing was
// published, a chunk afterwards; `end` marks the upload's last frame.
rt::Task<Result<void, RpcCallError>> publish_upload(std::shared_ptr<UploadState> u, Bytes body, bool end) {
    const std::uint64_t hash = u->channels->request.channel_hash();
    const bool opening = u->phase.load() == kUploadOpened;
    Bytes frame;
    if (opening) {
        RpcRequest req;
        req.service = u->service;
        req.headers = u->headers;
        req.body = std::move(body);
        req.deadline_ns = u->deadline_ns;
        req.flags = static_cast<std::uint16_t>(u->flags | (end ? FLAG_RPC_REQUEST_END : 0));
        if (u->org_intent) {
            auto ok = finalize_org_admission(u->call_id, *u->org_intent, req, u->shape,
                                             u->ops->handshake_hash(u->target), wall_nanos());
            if (!ok) co_return Err(std::move(ok.error()));
        }
        auto built = build_request_frame(u->state->origin(), u->call_id, hash, req);
        if (!built) co_return Err(RpcCallError::codec(CodecDirection::Encode, built.error().display()));
        frame = std::move(*built);
    } else {
        frame = build_request_chunk_frame(u->state->origin(), u->call_id, hash, end ? FLAG_RPC_REQUEST_END : 0, body);
    }
    auto sent = co_await u->ops->publish_to_subscriber(u->target, hash, u->channels->request_stream_id(),
                                                       std::move(frame));
    if (!sent) co_return Err(RpcCallError::transport_error(std::move(sent.error())));
    if (opening) {
        u->headers.clear();  // sent once
        u->phase.store(kUploadRequestSent);
    }
    co_return Result<void, RpcCallError>{};
}

}  // namespace

rt::Task<Result<void, RpcCallError>> upload_send(std::shared_ptr<UploadState> u, Bytes body,
                                                 std::string_view after_finish) {
    if (!u || u->phase.load() >= kUploadFinished)
        co_return Err(RpcCallError::codec(CodecDirection::Encode, std::string(after_finish)));
    std::optional<rt::SemaphorePermit> credit;
    if (u->credits) {
        auto p = co_await u->credits->acquire(1);
        if (!p)
            co_return Err(RpcCallError::transport_error(bus::AdapterError::connection("credit semaphore closed")));
        credit.emplace(std::move(*p));
    }
    u->span->add_request_bytes(static_cast<std::uint32_t>(body.size()));
    auto r = co_await publish_upload(u, std::move(body), false);
    // A frame that left consumes its credit for good (an UPLOAD_GRANT brings
    // it back); one that did not gives it back on the way out.
    if (r && credit) credit->forget();
    co_return r;
}

rt::Task<Result<void, RpcCallError>> upload_close(std::shared_ptr<UploadState> u, std::string_view twice) {
    if (!u || u->phase.load() >= kUploadFinished)
        co_return Err(RpcCallError::codec(CodecDirection::Encode, std::string(twice)));
    if (auto r = co_await publish_upload(u, Bytes(), true); !r) co_return Err(std::move(r.error()));
    u->phase.store(kUploadFinished);
    co_return Result<void, RpcCallError>{};
}

rt::Task<Result<std::optional<Bytes>, RpcCallError>> read_stream(std::shared_ptr<void> keep, StreamReader* r) {
    using Out = Result<std::optional<Bytes>, RpcCallError>;
    if (!keep || r->done) co_return Out(std::nullopt);
    auto elapsed_ms = [r] {
        const auto now = Clock::now();
        const auto opened = r->span->opened();
        return now < opened ? 0
                            : static_cast<std::uint64_t>(
                                  std::chrono::duration_cast<std::chrono::milliseconds>(now - opened).count());
    };
    Result<std::optional<RpcStreamItem>, CallOverrun> item{std::in_place};
    if (r->deadline) {
        // The reply channel first: an item already queued wins over a
        // deadline that passed.
        auto got = co_await rt::select<rt::Order::Biased>(on_call_recv(r->replies), rt::on_sleep_until(*r->deadline));
        if (got.index() == 1) {
            r->done = true;
            r->span->set_timeout();
            co_return Err(RpcCallError::timeout(elapsed_ms()));
        }
        item = std::move(std::get<0>(got));
    } else {
        item = co_await r->replies.recv();
    }
    if (!item) {
        r->done = true;
        RpcCallError err = RpcCallError::transport_error(bus::AdapterError::connection(kCallChannelOverrun));
        r->span->record_error(err.display());
        co_return Err(std::move(err));
    }
    if (!*item) {
        r->done = true;
        co_return Out(std::nullopt);
    }
    RpcStreamItem it = std::move(**item);
    switch (it.kind) {
        case RpcStreamItem::Kind::Chunk:
            if (r->window) {
                if (r->pulled < std::numeric_limits<std::uint32_t>::max()) ++r->pulled;
                if (*r->window / 2 <= r->pulled) {
                    r->send_grant(r->pulled);
                    r->pulled = 0;
                }
            }
            r->span->add_response_bytes(static_cast<std::uint32_t>(it.chunk.size()));
            co_return Out(std::move(it.chunk));
        case RpcStreamItem::Kind::End:
            r->done = true;
            if (r->terminal_seen) r->terminal_seen->store(true);
            r->span->set_ok();
            co_return Out(std::nullopt);
        case RpcStreamItem::Kind::Lost: {
            r->done = true;
            RpcCallError err =
                RpcCallError::transport_error(bus::AdapterError::connection(std::string(kPendingSenderDropped)));
            r->span->record_error(err.display());
            co_return Err(std::move(err));
        }
        case RpcStreamItem::Kind::Response: break;
    }
    r->done = true;
    if (r->terminal_seen && !is_local_cancel_reply(*it.response)) r->terminal_seen->store(true);
    RpcCallError err = rpc_error_from_terminal(std::move(*it.response), 0);
    if (err.kind == RpcCallError::Kind::Timeout) {
        err.elapsed_ms = elapsed_ms();
        r->span->set_timeout();
    } else if (err.kind != RpcCallError::Kind::Cancelled || err.by_server) {
        r->span->record_error(err.display());
    }
    co_return Err(std::move(err));
}

}  // namespace zor::rpc
