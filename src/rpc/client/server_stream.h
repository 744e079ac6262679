// Server-streaming calls on the caller's side: the opener publishes one
// REQUEST (flags 0x0002, 0x0006 with trace headers; header order: trace,
// "zrpc-stream-window-initial", the caller's own, the organisation proof
// last) and returns the stream of response chunks.
//
// With a stream window W the reader grants credit back in batches: each
// time it has taken W / 2 chunks (at least one) it sends one REQUEST_GRANT
// for that many. A cancel token fired while the stream is open cancels it
// locally at once (the reader sees Cancelled); releasing the stream always
// cancels it locally, sends one CANCEL and reports the call event.
#pragma once

#include "base/error.h"
#include "rpc/client/call_error.h"
#include "rpc/client/unary_call.h"
#include "rt/task.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zor::rpc {

class RpcClientState;

class RpcResponseStream {
public:
    struct Impl;
    explicit RpcResponseStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    RpcResponseStream(RpcResponseStream&&) noexcept = default;
    RpcResponseStream& operator=(RpcResponseStream&&) noexcept;
    ~RpcResponseStream();

    // The next chunk; nullopt once the stream ended (for good); or the
    // call's failure, once (a Timeout or ServerError terminal, Cancelled,
    // Timeout when the call's deadline passed first, or Transport when the
    // server overran the call's bounds or was declared failed).
    rt::Task<Result<std::optional<Bytes>, RpcCallError>> next();
    // Grants `count` more chunks to the server; nothing without a window
    // or for 0.
    void grant(std::uint32_t count) const;
    std::uint64_t call_id() const;

private:
    void release();
    std::shared_ptr<Impl> impl_;
};

// The terminal response of a streaming call as its error: status 3 is a
// Timeout after `elapsed_ms`, 5 Cancelled (by the server, when it carries
// the server's own cancel text rather than the local-cancel reply), any
// other a ServerError.
RpcCallError rpc_error_from_terminal(RpcResponse&& response, std::uint64_t elapsed_ms);

rt::Task<Result<RpcResponseStream, RpcCallError>> call_server_stream(std::shared_ptr<RpcClientState> state,
                                                                     std::shared_ptr<CallNodeOps> ops,
                                                                     std::uint64_t target, std::string service,
                                                                     Bytes request, RpcCallOptions options);

}  // namespace zor::rpc
