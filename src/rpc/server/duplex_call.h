// Serving duplex calls: the frame handler of a duplex service (REQUEST,
// REQUEST_CHUNK, REQUEST_GRANT, CANCEL) and the task of one call, which runs
// the handler under the call's deadline while the response pump sends its
// chunks as ("zrpc-streaming", "continue") responses, spending one credit
// per chunk when the caller gave a stream window; once the pump has sent
// everything queued, one terminal response follows.
//
// Terminal response, first that applies: the deadline passed ("duplex
// handler deadline_ns already expired at spawn" / "duplex handler
// deadline_ns exceeded", status 3); the call was cancelled (status 5,
// "server observed CANCEL during duplex handler execution"); success
// (status 0, ("zrpc-streaming", "end"), empty body); error text (Internal);
// application error (its code from 0x8000 up, Internal below); panic
// (Internal, "handler panicked: {}").
#pragma once

#include "rpc/serve/metrics.h"
#include "rpc/server/stream_call.h"
#include "rpc/server/upload_calls.h"
#include "rpc/server/upload_intake.h"
#include "rpc/wire/frame.h"
#include "rt/task.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace zor::rpc {

inline constexpr std::string_view kDuplexFlagsText =
    "REQUEST on a duplex service must set FLAG_RPC_CLIENT_STREAMING_REQUEST and FLAG_RPC_STREAMING_RESPONSE";
inline constexpr std::string_view kDuplexExpiredText = "duplex handler deadline_ns already expired at spawn";
inline constexpr std::string_view kDuplexExceededText = "duplex handler deadline_ns exceeded";

class DuplexHandler {
public:
    virtual ~DuplexHandler() = default;
    // An exception escaping the handler counts as a panic. The sink never
    // waits; a chunk that finds 1,024 queued is dropped and counted.
    virtual rt::Task<StreamHandlerResult> call(UploadCallInfo call, RequestStream stream, ResponseSink sink) = 0;
};

struct DuplexServeContext : UploadServeParts {
    std::shared_ptr<DuplexHandler> handler;
};

// One frame of the service, as delivered. Never waits. Refusals carry
// ("zrpc-streaming", "end") and go out from tasks of their own.
void handle_duplex_frame(const std::shared_ptr<DuplexServeContext>& serve, const InboundRpcFrame& frame,
                         UploadAdmission admission = {});

struct DuplexCallInput : UploadCallStart {
    std::shared_ptr<rt::Semaphore> window;  // empty: no flow control
};
rt::Task<void> run_duplex_call(std::shared_ptr<DuplexServeContext> serve, DuplexCallInput in);

}  // namespace zor::rpc
