// Client-streaming calls on the caller's side. Opening sends nothing; the
// first send() publishes the REQUEST (flags 0x0010, 0x0014 with trace
// headers; header order: trace, "zrpc-request-window-initial", the caller's
// own, the organisation proof last) carrying the first body, every later
// send() one REQUEST_CHUNK, and finish() the REQUEST_END (or, with no send
// at all, one REQUEST flagged 0x0020 with an empty body), then waits for
// the one terminal response until the call's deadline.
//
// With a request window W every send takes one credit first; the server's
// UPLOAD_GRANTs add credits (never past 1,000,000 available). A credit
// whose frame was not sent is given back: the server never saw the frame,
// so it will never grant for it, and a window-1 upload would otherwise wait
// for good.
//
// Release: a call never sent tells the server nothing; a call whose
// terminal response arrived neither; every other release cancels locally
// and sends one CANCEL. The call event is reported once.
#pragma once

#include "base/error.h"
#include "rpc/client/call_error.h"
#include "rpc/client/unary_call.h"
#include "rt/task.h"

#include <cstdint>
#include <memory>
#include <string>

namespace zor::rpc {

class RpcClientState;

// What a finished upload returns.
struct ClientStreamReply {
    RpcHeaders headers;
    Bytes body;
    std::uint64_t elapsed_ns = 0;  // since the call was opened
};

class RpcClientStreamCall {
public:
    struct Impl;
    explicit RpcClientStreamCall(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    RpcClientStreamCall(RpcClientStreamCall&&) noexcept = default;
    RpcClientStreamCall& operator=(RpcClientStreamCall&&) noexcept;
    ~RpcClientStreamCall();

    // Sends one body; awaited before the next send.
    rt::Task<Result<void, RpcCallError>> send(Bytes body);
    // Closes the upload and waits for the terminal response; releases the
    // call whatever the result.
    rt::Task<Result<ClientStreamReply, RpcCallError>> finish();

private:
    void release();
    std::shared_ptr<Impl> impl_;
};

// The REQUEST_CHUNK (flags 0) or REQUEST_END (0x0020, empty body) frame:
// the 32-byte header (kind 21), then call id, flags, an empty header list,
// the body length and the body.
Bytes build_request_chunk_frame(std::uint64_t origin, std::uint64_t call_id, std::uint64_t request_channel_hash,
                                std::uint16_t flags, const Bytes& body);

rt::Task<Result<RpcClientStreamCall, RpcCallError>> call_client_stream(std::shared_ptr<RpcClientState> state,
                                                                       std::shared_ptr<CallNodeOps> ops,
                                                                       std::uint64_t target, std::string service,
                                                                       RpcCallOptions options);

}  // namespace zor::rpc
