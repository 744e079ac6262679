// Duplex calls on the caller's side: an upload half (RpcRequestSink) and a
// receive half (RpcReplyReceiver) over one call registration. Opening sends
// nothing; the sink's first send publishes the REQUEST (flags 0x0012,
// 0x0016 with trace headers; header order: trace, the two window headers,
// the caller's own, the organisation proof last) with its body.
//
// When the last half lets go the registration is released: the call is
// cancelled locally, its event reported, and one CANCEL sent when the
// REQUEST went out and the server had not ended the stream (a stream ended
// only by the local cancel still counts as not ended).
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
struct DuplexCallState;

class RpcRequestSink {
public:
    explicit RpcRequestSink(std::shared_ptr<DuplexCallState> s) : s_(std::move(s)) {}
    rt::Task<Result<void, RpcCallError>> send(Bytes body);
    // Ends the upload; the receive half stays open.
    rt::Task<Result<void, RpcCallError>> finish_sending();

private:
    std::shared_ptr<DuplexCallState> s_;
};

class RpcReplyReceiver {
public:
    explicit RpcReplyReceiver(std::shared_ptr<DuplexCallState> s) : s_(std::move(s)) {}
    // The next chunk, nullopt at the end, or the call's failure.
    rt::Task<Result<std::optional<Bytes>, RpcCallError>> recv();

private:
    std::shared_ptr<DuplexCallState> s_;
};

struct RpcDuplexCall {
    RpcRequestSink sink;
    RpcReplyReceiver replies;
};

rt::Task<Result<RpcDuplexCall, RpcCallError>> call_duplex(std::shared_ptr<RpcClientState> state,
                                                          std::shared_ptr<CallNodeOps> ops, std::uint64_t target,
                                                          std::string service, RpcCallOptions options);

}  // namespace zor::rpc
