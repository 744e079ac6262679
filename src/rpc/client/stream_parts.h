// The two halves that streaming calls share; included by the call files
// only. UploadState is the sending half of client-streaming and duplex
// calls (REQUEST with the first body, then chunks, then the end), and
// StreamReader the receiving half of server-streaming and duplex calls.
#pragma once

#include "rpc/client/call_error.h"
#include "rpc/client/call_support.h"
#include "rpc/client/call_tasks.h"
#include "rpc/client/framing.h"
#include "rpc/client/org_admission.h"
#include "rpc/client/pending_calls.h"
#include "rpc/client/unary_call.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zor::rpc {

class RpcClientState;

enum UploadPhase : std::uint8_t { kUploadOpened = 0, kUploadRequestSent = 1, kUploadFinished = 2, kUploadTerminal = 3 };

struct UploadState {
    std::shared_ptr<RpcClientState> state;
    std::shared_ptr<CallNodeOps> ops;
    std::shared_ptr<const ServiceChannels> channels;
    std::string service;
    RpcHeaders headers;  // sent once, with the REQUEST
    std::uint16_t flags = 0;
    std::uint64_t deadline_ns = 0;
    std::shared_ptr<const OrgProofIntent> org_intent;
    CallShape shape = CallShape::ClientStream;
    std::uint64_t target = 0;
    std::uint64_t call_id = 0;
    std::shared_ptr<rt::Semaphore> credits;  // present with a request window
    rt::ScopedTask<void> credit_pump;
    rt::ScopedTask<void> cancel_watch;
    std::shared_ptr<CallSpan> span;
    std::atomic<std::uint8_t> phase{kUploadOpened};
};

// One body: a credit first (with a window), then the REQUEST or a chunk.
// The credit of a frame that was not sent is given back.
rt::Task<Result<void, RpcCallError>> upload_send(std::shared_ptr<UploadState> u, Bytes body,
                                                 std::string_view after_finish);
// The end of the upload: REQUEST_END, or the one REQUEST flagged 0x0020
// when nothing was sent yet. Sets the phase to finished.
rt::Task<Result<void, RpcCallError>> upload_close(std::shared_ptr<UploadState> u, std::string_view twice);

struct StreamReader {
    CallChannelReceiver<RpcStreamItem> replies;
    std::shared_ptr<CallSpan> span;
    bool done = false;
    // The call's deadline: a read still waiting when it passes fails the
    // call with Timeout (an item already queued is taken first).
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Server streams with a window: one grant per half window taken.
    std::optional<std::uint32_t> window;
    std::uint32_t pulled = 0;
    std::function<void(std::uint32_t)> send_grant;
    // Duplex calls: set when the server ended the stream (not by a local
    // cancel), so that the release sends no CANCEL.
    std::atomic<bool>* terminal_seen = nullptr;
};

// The next chunk, nullopt at the end, or the call's failure; `keep` holds
// the reader's owner alive across the wait. Failures: the server's terminal
// (rpc_error_from_terminal), Timeout once the call's deadline passed, and a
// transport error when the server overran the call's bounds or the call's
// target was declared failed.
rt::Task<Result<std::optional<Bytes>, RpcCallError>> read_stream(std::shared_ptr<void> keep, StreamReader* r);

}  // namespace zor::rpc
