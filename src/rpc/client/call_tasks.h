// The small tasks a streaming call keeps running while it is open; included
// by the call files only (it brings in the runtime's task machinery).
#pragma once

#include "rpc/client/call_channel.h"
#include "rt/join.h"
#include "rt/sync.h"

#include <cstdint>
#include <memory>

namespace zor::rpc {

class RpcClientState;

// The most upload credits a call may hold available.
inline constexpr std::size_t kMaxUploadCredits = 1'000'000;

// Watches the call's cancel token and cancels the call locally when it
// fires (readers see the local-cancel reply at once); nothing runs for token
// 0. Aborted, without cancelling, when the returned task is dropped.
rt::ScopedTask<void> start_cancel_watch(std::shared_ptr<RpcClientState> state, std::uint64_t token,
                                        std::uint64_t call_id);

// Turns the server's UPLOAD_GRANTs into upload credits, never lifting the
// available credits past 1,000,000; ends with the call's grant channel and
// then closes the credits, so a send waiting for one fails.
rt::ScopedTask<void> start_credit_pump(CallChannelReceiver<std::uint32_t> grants,
                                       std::shared_ptr<rt::Semaphore> credits);

}  // namespace zor::rpc
