#include "rpc/server/upload_calls.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair (a known false positive: both sides are awaitable_frame_base's own).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/duration.h"
#include "base/endian.h"
#include "rpc/server/stream_intake.h"
#include "rpc/wire/frame.h"

namespace zor::rpc {

namespace {

constexpr std::uint32_t kMaxChunkBody = 4'194'304;

}  // namespace

Result<RpcRequestChunk, RpcWireError> decode_request_chunk(Bytes input) {
    RpcReader r(std::move(input));
    RpcRequestChunk c;
    if (r.remaining() < 8) return Err(RpcWireError::truncated("call_id"));
    c.call_id = load_le<std::uint64_t>(r.here());
    r.skip(8);
    if (r.remaining() < 2) return Err(RpcWireError::truncated("flags"));
    c.flags = load_le<std::uint16_t>(r.here());
    r.skip(2);
    (void)ZOR_TRY(decode_rpc_headers(r));
    if (r.remaining() < 4) return Err(RpcWireError::truncated("body length"));
    const std::uint32_t len = load_le<std::uint32_t>(r.here());
    r.skip(4);
    if (len > kMaxChunkBody) return Err(RpcWireError::too_long(len, kMaxChunkBody, "body"));
    if (r.remaining() < len) return Err(RpcWireError::truncated("body bytes"));
    c.body = r.input().slice(r.position(), len);
    return c;
}

rt::Task<std::optional<Bytes>> RequestStream::recv() {
    std::optional<Bytes> item = co_await rx_.recv();
    if (item && grants_) {
        UploadGrantRequest one = address_;
        one.credits = 1;
        grants_.request(one);
    }
    co_return item;
}

bool UploadCallTables::in_flight(const CallKey& k) const {
    std::lock_guard lk(in_flight_mu_);
    return in_flight_.contains(k);
}

void UploadCallTables::insert_in_flight(const CallKey& k, std::shared_ptr<UploadCallEntry> e) {
    std::shared_ptr<UploadCallEntry> replaced;
    std::lock_guard lk(in_flight_mu_);
    auto [it, fresh] = in_flight_.try_emplace(k, e);
    if (!fresh) replaced = std::exchange(it->second, std::move(e));
}

std::shared_ptr<UploadCallEntry> UploadCallTables::take_in_flight(const CallKey& k) {
    std::lock_guard lk(in_flight_mu_);
    auto it = in_flight_.find(k);
    if (it == in_flight_.end()) return nullptr;
    auto e = std::move(it->second);
    in_flight_.erase(it);
    return e;
}

std::shared_ptr<UploadCallEntry> UploadCallTables::find_in_flight(const CallKey& k) const {
    std::lock_guard lk(in_flight_mu_);
    auto it = in_flight_.find(k);
    return it == in_flight_.end() ? nullptr : it->second;
}

void UploadCallTables::remove_in_flight_if(const CallKey& k, const UploadCallEntry* e) {
    std::shared_ptr<UploadCallEntry> removed;
    std::lock_guard lk(in_flight_mu_);
    auto it = in_flight_.find(k);
    if (it != in_flight_.end() && it->second.get() == e) {
        removed = std::move(it->second);
        in_flight_.erase(it);
    }
}

std::size_t UploadCallTables::in_flight_count() const {
    std::lock_guard lk(in_flight_mu_);
    return in_flight_.size();
}

void UploadCallTables::insert_route(const CallKey& k, const UploadCallEntry* owner, rt::mpsc::Sender<Bytes> tx) {
    std::optional<Route> replaced;
    std::lock_guard lk(routes_mu_);
    auto it = routes_.find(k);
    if (it != routes_.end()) {
        replaced = std::exchange(it->second, Route{owner, std::move(tx)});
    } else {
        routes_.emplace(k, Route{owner, std::move(tx)});
    }
}

std::optional<rt::mpsc::Sender<Bytes>> UploadCallTables::find_route(const CallKey& k) const {
    std::lock_guard lk(routes_mu_);
    auto it = routes_.find(k);
    if (it == routes_.end()) return std::nullopt;
    return it->second.tx;
}

void UploadCallTables::remove_route(const CallKey& k) {
    // The sender is released after the lock: dropping the last one wakes
    // the handler's receive.
    std::optional<Route> removed;
    std::lock_guard lk(routes_mu_);
    auto it = routes_.find(k);
    if (it == routes_.end()) return;
    removed = std::move(it->second);
    routes_.erase(it);
}

void UploadCallTables::remove_route_if(const CallKey& k, const UploadCallEntry* owner) {
    std::optional<Route> removed;
    std::lock_guard lk(routes_mu_);
    auto it = routes_.find(k);
    if (it == routes_.end() || it->second.owner != owner) return;
    removed = std::move(it->second);
    routes_.erase(it);
}

void UploadCallTables::insert_window(const CallKey& k, std::shared_ptr<rt::Semaphore> w) {
    std::shared_ptr<rt::Semaphore> replaced;
    std::lock_guard lk(windows_mu_);
    auto [it, fresh] = windows_.try_emplace(k, w);
    if (!fresh) replaced = std::exchange(it->second, std::move(w));
}

std::shared_ptr<rt::Semaphore> UploadCallTables::find_window(const CallKey& k) const {
    std::lock_guard lk(windows_mu_);
    auto it = windows_.find(k);
    return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<rt::Semaphore> UploadCallTables::take_window(const CallKey& k) {
    std::lock_guard lk(windows_mu_);
    auto it = windows_.find(k);
    if (it == windows_.end()) return nullptr;
    auto w = std::move(it->second);
    windows_.erase(it);
    return w;
}

void UploadCallTables::remove_window_if(const CallKey& k, const rt::Semaphore* w) {
    std::shared_ptr<rt::Semaphore> removed;
    std::lock_guard lk(windows_mu_);
    auto it = windows_.find(k);
    if (it != windows_.end() && it->second.get() == w) {
        removed = std::move(it->second);
        windows_.erase(it);
    }
}

bool UploadCallTables::retire(const CallKey& k) {
    std::shared_ptr<UploadCallEntry> e = take_in_flight(k);
    if (!e) return false;
    // Cancelled before the stream ends, so a handler that returns at the
    // end of its stream is already seen as cancelled.
    e->context->cancel();
    remove_route(k);
    if (auto w = take_window(k)) w->close();
    return true;
}

void UploadCallTables::retire_all() {
    std::vector<CallKey> keys;
    {
        std::lock_guard lk(in_flight_mu_);
        keys.reserve(in_flight_.size());
        for (const auto& [k, e] : in_flight_) keys.push_back(k);
    }
    for (const CallKey& k : keys) (void)retire(k);
}

void deliver_request_chunk(UploadCallTables& tables, const CallKey& key, std::uint64_t header_call_id, Bytes payload) {
    auto chunk = decode_request_chunk(std::move(payload));
    if (!chunk) {
        tables.drops.chunk_undecodable.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (chunk->call_id != header_call_id) {
        tables.drops.chunk_call_id_mismatch.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::optional<rt::mpsc::Sender<Bytes>> tx = tables.find_route(key);
    if (!tx) {
        tables.drops.chunk_no_stream.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const bool ends = (chunk->flags & FLAG_RPC_REQUEST_END) != 0;
    if (!(ends && chunk->body.empty())) {
        if (!tx->try_send(std::move(chunk->body)))
            tables.drops.chunk_stream_full.fetch_add(1, std::memory_order_relaxed);
    }
    tx.reset();
    if (ends) tables.remove_route(key);
}

rt::mpsc::Receiver<Bytes> open_request_stream(UploadCallTables& tables, const CallKey& key,
                                              const UploadCallEntry* owner, const RpcRequest& request) {
    auto [tx, rx] = rt::mpsc::bounded<Bytes>(kRequestStreamCapacity);
    const bool ends = (request.flags & FLAG_RPC_REQUEST_END) != 0;
    if (!(ends && request.body.empty())) (void)tx.try_send(request.body);  // an empty channel: always room
    if (!ends) tables.insert_route(key, owner, std::move(tx));
    return std::move(rx);
}

}  // namespace zor::rpc

namespace zor::rpc {

std::optional<std::uint64_t> upload_time_left_ns(std::uint64_t deadline_ns) {
    const std::uint64_t now = wall_nanos();
    return deadline_remaining_ns(deadline_ns, now == 0 ? std::nullopt : std::optional<std::uint64_t>(now));
}

RpcResponse upload_terminal_response(const std::optional<std::string>& deadline_message, bool cancelled,
                                     std::string_view cancel_text, RpcResponse handler) {
    auto status_only = [](RpcStatus s, std::string_view text) {
        RpcResponse r;
        r.status = s;
        r.body = Bytes::copy_from(text);
        return r;
    };
    if (deadline_message) return status_only(RpcStatus::Kind::DeadlineExceeded, *deadline_message);
    if (cancelled) return status_only(RpcStatus::Kind::Cancelled, cancel_text);
    return handler;
}

UploadCallInfo upload_call_info(std::shared_ptr<RpcCallContext> context, const ReplyAddress& address,
                                RpcRequest& request) {
    UploadCallInfo info;
    info.context = std::move(context);
    info.address = address;
    info.caller_origin = address.origin;
    info.call_id = address.call_id;
    info.deadline_ns = request.deadline_ns;
    if (request.flags & FLAG_RPC_TRACE_CONTEXT) info.trace = extract_trace_context(request);
    info.headers = std::move(request.headers);
    return info;
}

}  // namespace zor::rpc
