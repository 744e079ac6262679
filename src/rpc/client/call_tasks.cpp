#include "rpc/client/call_tasks.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair when a coroutine is inlined into its caller; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mesh/cancel_table.h"
#include "rpc/client/client_state.h"

#include <algorithm>

namespace zor::rpc {

namespace {

rt::Task<void> watch_call_cancel(std::shared_ptr<RpcClientState> state, mesh::CancelWaiter waiter,
                                 std::uint64_t call_id) {
    co_await waiter.cancelled();
    state->pending().cancel_locally(call_id);
}

rt::Task<void> request_credit_pump(CallChannelReceiver<std::uint32_t> grants, std::shared_ptr<rt::Semaphore> credits) {
    for (;;) {
        auto g = co_await grants.recv();
        if (!g || !*g) {
            // No grant will come any more (the call ended here, or its
            // target was lost): a send waiting for credit fails instead of
            // waiting for good.
            credits->close();
            co_return;
        }
        const std::size_t available = credits->available_permits();
        if (available >= kMaxUploadCredits) continue;
        credits->add_permits(std::min<std::size_t>(**g, kMaxUploadCredits - available));
    }
}

}  // namespace

rt::ScopedTask<void> start_cancel_watch(std::shared_ptr<RpcClientState> state, std::uint64_t token,
                                        std::uint64_t call_id) {
    if (token == 0) return {};
    mesh::CancelWaiter waiter = state->cancels().acquire(token);
    return rt::ScopedTask<void>(rt::spawn(watch_call_cancel(std::move(state), std::move(waiter), call_id)));
}

rt::ScopedTask<void> start_credit_pump(CallChannelReceiver<std::uint32_t> grants,
                                       std::shared_ptr<rt::Semaphore> credits) {
    return rt::ScopedTask<void>(rt::spawn(request_credit_pump(std::move(grants), std::move(credits))));
}

}  // namespace zor::rpc
