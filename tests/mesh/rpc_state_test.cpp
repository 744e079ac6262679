#include "mesh/rpc_state.h"

#include "rt/runtime.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zor::mesh {
namespace {

CallKey key(std::uint8_t caller, std::uint64_t call_id) {
    CallKey k;
    k.caller.fill(caller);
    k.call_id = call_id;
    return k;
}

TEST(RpcServerState, CompleteAllCompletesPendingCallsAsCancelled) {
    auto rt = rt::Runtime::create({.worker_threads = 1});
    RpcServerState st;
    auto a = st.insert(key(1, 10));
    auto b = st.insert(key(2, 10));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->handle, b->handle);
    ASSERT_TRUE(st.complete_call(key(2, 10), b->handle, CallOutcome::Finished));

    // The waiting call is woken with the drop outcome; the finished one keeps its own.
    auto waiting = rt->handle().spawn(a->done.recv());
    EXPECT_EQ(st.complete_all(CallOutcome::ServerCancelled), 1u);
    auto got = rt->block_on(waiting.join());
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(**got, CallOutcome::ServerCancelled);
    EXPECT_EQ(st.outcome(key(1, 10)), CallOutcome::ServerCancelled);
    EXPECT_EQ(st.outcome(key(2, 10)), CallOutcome::Finished);
    // A late result for a completed call changes nothing: first outcome wins.
    EXPECT_FALSE(st.complete_call(key(1, 10), a->handle, CallOutcome::Finished));
    EXPECT_EQ(st.outcome(key(1, 10)), CallOutcome::ServerCancelled);
    EXPECT_EQ(st.pending(), 0u);

    // A call inserted after complete_all is an ordinary pending call: the
    // earlier complete_all does not reach it, a later one does.
    auto c = st.insert(key(3, 11));
    ASSERT_TRUE(c);
    EXPECT_EQ(st.pending(), 1u);
    EXPECT_EQ(c->done.try_recv().error().kind, rt::oneshot::TryRecvError::Kind::Empty);
    EXPECT_EQ(st.complete_all(CallOutcome::ServerCancelled), 1u);
    EXPECT_EQ(c->done.try_recv().value(), CallOutcome::ServerCancelled);
}

TEST(RpcServerState, KeysAndHandlesGuardEachRegistration) {
    RpcServerState st;
    auto a = st.insert(key(1, 5));
    ASSERT_TRUE(a);
    EXPECT_FALSE(st.insert(key(1, 5)));   // the caller's call id is still in the table
    EXPECT_TRUE(st.insert(key(2, 5)));    // same call id, other caller
    EXPECT_FALSE(st.complete_call(key(1, 6), a->handle, CallOutcome::Cancelled));
    ASSERT_TRUE(st.remove(key(1, 5), a->handle));
    // Removed uncompleted: the call's slot reports closed, not an outcome.
    EXPECT_EQ(a->done.try_recv().error().kind, rt::oneshot::TryRecvError::Kind::Closed);

    // The key is reused by a new call: the old handle reaches nothing.
    auto again = st.insert(key(1, 5));
    ASSERT_TRUE(again);
    EXPECT_FALSE(st.complete_call(key(1, 5), a->handle, CallOutcome::Cancelled));
    EXPECT_FALSE(st.remove(key(1, 5), a->handle));
    EXPECT_TRUE(st.complete_call(key(1, 5), again->handle, CallOutcome::Deadline));
    EXPECT_EQ(again->done.try_recv().value(), CallOutcome::Deadline);
    EXPECT_EQ(st.size(), 2u);
}

// Results of calls race the teardown's complete_all on other threads: every
// call ends with exactly one outcome, delivered to its slot.
TEST(RpcServerState, CompleteAllRacingResultsDeliversOneOutcomeEach) {
    RpcServerState st;
    constexpr std::uint64_t kCalls = 4000;
    std::vector<InFlightCall> calls;
    for (std::uint64_t i = 0; i < kCalls; ++i) calls.push_back(std::move(*st.insert(key(1, i))));
    std::atomic<std::size_t> by_result{0};
    std::thread results([&] {
        for (std::uint64_t i = 0; i < kCalls; ++i) {
            if (st.complete_call(key(1, i), calls[i].handle, CallOutcome::Finished)) by_result.fetch_add(1);
        }
    });
    const std::size_t by_drop = st.complete_all(CallOutcome::ServerCancelled);
    results.join();
    EXPECT_EQ(by_result.load() + by_drop, kCalls);
    std::size_t finished = 0;
    for (std::uint64_t i = 0; i < kCalls; ++i) {
        auto got = calls[i].done.try_recv();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(st.outcome(key(1, i)), *got);
        finished += *got == CallOutcome::Finished ? 1 : 0;
    }
    EXPECT_EQ(finished, by_result.load());
}

}  // namespace
}  // namespace zor::mesh
