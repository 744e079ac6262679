// Serving client-streaming calls: the frame handler of a client-streaming
// service (REQUEST, REQUEST_CHUNK, CANCEL) and the task of one call, which
// runs the handler under the call's deadline and sends exactly one terminal
// response.
//
// Terminal response, first that applies: the deadline passed ("handler
// deadline_ns already expired at spawn" / "handler deadline_ns exceeded",
// status 3); the call was cancelled (status 5, "server observed CANCEL during
// client-streaming handler execution"); the handler's response, error text
// (Internal), application error (its code from 0x8000 up, Internal below) or
// panic (Internal, "handler panicked: {}"). A CANCEL that came before the
// deadline keeps status 5.
#pragma once

#include "rpc/serve/metrics.h"
#include "rpc/server/responses.h"
#include "rpc/server/unary_call.h"
#include "rpc/server/upload_calls.h"
#include "rpc/server/upload_intake.h"
#include "rpc/wire/frame.h"
#include "rt/task.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace zor::rpc {

inline constexpr std::string_view kClientStreamFlagsText =
    "REQUEST on a client-streaming service must set FLAG_RPC_CLIENT_STREAMING_REQUEST";
inline constexpr std::string_view kClientStreamExpiredText = "handler deadline_ns already expired at spawn";
inline constexpr std::string_view kClientStreamExceededText = "handler deadline_ns exceeded";

class ClientStreamHandler {
public:
    virtual ~ClientStreamHandler() = default;
    // An exception escaping the handler counts as a panic.
    virtual rt::Task<UnaryHandlerResult> call(UploadCallInfo call, RequestStream stream) = 0;
};

struct ClientStreamServeContext : UploadServeParts {
    std::shared_ptr<ClientStreamHandler> handler;
};

// One frame of the service, as delivered (the whole frame, header and
// channel-hash word included). Never waits: refusals and calls run as tasks
// of their own. Frames under 24 bytes, REQUEST and REQUEST_CHUNK under 32,
// and other kinds are dropped and counted.
void handle_client_stream_frame(const std::shared_ptr<ClientStreamServeContext>& serve, const InboundRpcFrame& frame,
                                UploadAdmission admission = {});

using ClientStreamCallInput = UploadCallStart;
rt::Task<void> run_client_stream_call(std::shared_ptr<ClientStreamServeContext> serve, ClientStreamCallInput in);

}  // namespace zor::rpc
