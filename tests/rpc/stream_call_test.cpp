// The server-streaming call task and its pump: chunks in order under the
// credit window, one terminal response per call decided by the handler's
// result, the deadline, a CANCEL, an outcome set from outside or a pump that
// ended while the handler kept running; the call leaves its tables.
#include "rpc/server/stream_call.h"

#include "rt/runtime.h"
#include "rt/select.h"
#include "rt/time.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace zor::rpc {
namespace stream_call_test {

using Kind = mesh::CallOutcome::Kind;
using zor::testing::wait_until;

struct FnStreamHandler : StreamHandler {
    std::function<rt::Task<StreamHandlerResult>(StreamCall, ResponseSink)> fn;
    rt::Task<StreamHandlerResult> call(StreamCall c, ResponseSink s) override { return fn(std::move(c), std::move(s)); }
};

struct Sent {
    std::mutex mu;
    std::vector<RpcResponse> responses;
    std::size_t size() {
        std::lock_guard lk(mu);
        return responses.size();
    }
    RpcResponse at(std::size_t i) {
        std::lock_guard lk(mu);
        return responses.at(i);
    }
};

Bytes text(std::string_view s) { return Bytes::copy_from(s); }

std::string header_of(const RpcResponse& r) {
    return r.headers.size() == 1 && r.headers[0].name == "zrpc-streaming" ? r.headers[0].value : "";
}

struct Fixture {
    std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create({.worker_threads = 2});
    std::shared_ptr<Sent> sent = std::make_shared<Sent>();
    std::shared_ptr<StreamServeContext> serve = std::make_shared<StreamServeContext>();
    std::shared_ptr<RpcServiceCounters> metrics = std::make_shared<RpcServiceCounters>();

    explicit Fixture(std::function<rt::Task<StreamHandlerResult>(StreamCall, ResponseSink)> fn) {
        auto h = std::make_shared<FnStreamHandler>();
        h->fn = std::move(fn);
        serve->handler = h;
        serve->tables = std::make_shared<StreamCallTables>();
        serve->metrics = metrics;
        auto s = sent;
        serve->send = [s](ReplyAddress, RpcResponse r) -> rt::Task<void> {
            std::lock_guard lk(s->mu);
            s->responses.push_back(std::move(r));
            co_return;
        };
    }

    StreamCallInput admit(std::uint64_t call_id, RpcHeaders headers = {}, std::uint64_t deadline_ns = 0,
                          std::uint64_t now_ns = 1'000'000'000) {
        RpcRequest r;
        r.service = "ticks";
        r.flags = FLAG_RPC_STREAMING_RESPONSE;
        r.headers = std::move(headers);
        r.deadline_ns = deadline_ns;
        BytesMut out;
        EXPECT_TRUE(RpcRequest::encode(r, out));
        const CallKey key{1, 2, 3, call_id};
        auto res = admit_server_stream_request(*serve->tables, out.freeze(), key, now_ns);
        StreamCallInput in;
        in.call = std::get<AdmittedStreamCall>(std::move(res));
        in.key = key;
        in.address = ReplyAddress{1, 2, 3, call_id};
        return in;
    }

    void start(StreamCallInput in) { (void)runtime->spawn(run_server_stream_call(serve, std::move(in))); }

    // Waits for the terminal response (the first without "continue").
    RpcResponse terminal() {
        const bool got = wait_until([&] {
            std::lock_guard lk(sent->mu);
            for (auto& r : sent->responses)
                if (header_of(r) != "continue") return true;
            return false;
        });
        EXPECT_TRUE(got);
        std::lock_guard lk(sent->mu);
        for (auto& r : sent->responses)
            if (header_of(r) != "continue") return r;
        return {};
    }
    std::vector<std::string> chunks() {
        std::lock_guard lk(sent->mu);
        std::vector<std::string> out;
        for (auto& r : sent->responses)
            if (header_of(r) == "continue") out.emplace_back(r.body.view());
        return out;
    }
};

rt::Task<StreamHandlerResult> emit_three(StreamCall, ResponseSink sink) {
    for (auto s : {"a", "bb", "ccc"}) EXPECT_TRUE(sink.send(text(s)));
    co_return StreamComplete{};
}

TEST(StreamCall, ChunksInOrderThenEnd) {
    Fixture f(emit_three);
    auto in = f.admit(1);
    auto ctx = in.call.context;
    f.start(std::move(in));
    const RpcResponse end = f.terminal();
    EXPECT_EQ(end.status, RpcStatus(RpcStatus::Kind::Ok));
    EXPECT_EQ(header_of(end), "end");
    EXPECT_TRUE(end.body.empty());
    EXPECT_EQ(f.chunks(), (std::vector<std::string>{"a", "bb", "ccc"}));
    EXPECT_EQ(f.sent->size(), 4u) << "the terminal response is the last";
    EXPECT_FALSE(ctx->is_cancelled());
    EXPECT_FALSE(f.serve->tables->in_flight(CallKey{1, 2, 3, 1})) << "the call leaves the in-flight table";
    EXPECT_EQ(f.metrics->handler_invocations_total.load(), 1u);
    EXPECT_EQ(f.metrics->handler_in_flight.load(), 0u);
    EXPECT_EQ(f.metrics->handler_duration_count.load(), 1u);
    EXPECT_EQ(f.metrics->streaming_chunks_emitted_total.load(), 3u);
    EXPECT_EQ(f.metrics->handler_panics_total.load(), 0u);
}

TEST(StreamCall, HandlerResultsBecomeTheTerminalResponse) {
    struct Case {
        StreamHandlerResult result;
        std::uint16_t status;
        std::string body;
        bool panicked;
    };
    const Case cases[] = {
        {HandlerErrorText{"no ticks today"}, 6, "no ticks today", false},
        {HandlerApplicationError{0x8001, text("app")}, 0x8001, "app", false},
        {HandlerApplicationError{0x0007, text("low")}, 6, "low", false},
        {HandlerPanic{std::string("boom")}, 6, "handler panicked: boom", true},
        {HandlerPanic{std::nullopt}, 6, "handler panicked: <non-string panic>", true},
    };
    for (const auto& c : cases) {
        const auto stored = handler_result_to_outcome(c.result);
        EXPECT_EQ(stored.panicked, c.panicked);
        const RpcResponse r = stream_terminal_response(stored.outcome);
        EXPECT_EQ(r.status.wire(), c.status) << c.body;
        EXPECT_EQ(r.body.view(), c.body);
        EXPECT_TRUE(r.headers.empty());
    }
}

rt::Task<StreamHandlerResult> emit_then_throw(StreamCall, ResponseSink sink) {
    sink.send(text("before"));
    throw std::runtime_error("boom");
    co_return StreamComplete{};
}

TEST(StreamCall, PanickingHandlerIsCountedAndItsQueuedChunksStillGo) {
    Fixture f(emit_then_throw);
    f.start(f.admit(1));
    const RpcResponse end = f.terminal();
    EXPECT_EQ(end.status, RpcStatus(RpcStatus::Kind::Internal));
    EXPECT_EQ(end.body.view(), "handler panicked: boom");
    EXPECT_EQ(f.chunks(), (std::vector<std::string>{"before"}));
    EXPECT_TRUE(wait_until([&] { return f.metrics->handler_panics_total.load() == 1; }));
}

struct Probe {
    rt::Notify go;
    std::atomic<int> emitted{0};
};

// Emits `n` chunks, then waits for `go` (or the call's cancellation), emits
// one more and completes.
rt::Task<StreamHandlerResult> emit_wait_emit(std::shared_ptr<Probe> p, int n, StreamCall call, ResponseSink sink) {
    for (int i = 0; i < n; ++i) {
        sink.send(text("c" + std::to_string(i)));
        p->emitted.fetch_add(1);
    }
    auto go = rt::on_notified(p->go);
    auto got = co_await rt::select(std::move(go), rt::on_cancelled(call.context->token()));
    (void)got;
    sink.send(text("late"));
    co_return StreamComplete{};
}

TEST(StreamCall, WindowHoldsChunksUntilGrantedAndTheDeadlineEndsTheWait) {
    auto p = std::make_shared<Probe>();
    Fixture f([p](StreamCall c, ResponseSink s) { return emit_wait_emit(p, 3, std::move(c), std::move(s)); });
    // Window 2, then one grant: three chunks go; the fourth waits until the
    // deadline, which ends the call.
    const std::uint64_t now = 1'000'000'000;
    auto in = f.admit(1, {{"zrpc-stream-window-initial", "2"}}, now + 300'000'000, now);
    auto ctx = in.call.context;
    f.start(std::move(in));
    ASSERT_TRUE(wait_until([&] { return f.chunks().size() == 2; }));
    EXPECT_TRUE(f.serve->tables->grant(CallKey{1, 2, 3, 1}, 1));
    ASSERT_TRUE(wait_until([&] { return f.chunks().size() == 3; }));
    p->go.notify_one();
    const RpcResponse end = f.terminal();
    EXPECT_EQ(end.status, RpcStatus(RpcStatus::Kind::DeadlineExceeded));
    EXPECT_EQ(end.body.view(), "stream deadline_ns exceeded");
    EXPECT_EQ(f.chunks(), (std::vector<std::string>{"c0", "c1", "c2"}));
    EXPECT_TRUE(ctx->is_cancelled()) << "the handler sees its context cancelled";
    EXPECT_FALSE(f.serve->tables->grant(CallKey{1, 2, 3, 1}, 1)) << "the window left its table";
}

TEST(StreamCall, CancelDuringTheStreamOverridesTheHandlerResult) {
    // Without a window the chunks emitted after the CANCEL still go out.
    {
        auto p = std::make_shared<Probe>();
        Fixture f([p](StreamCall c, ResponseSink s) { return emit_wait_emit(p, 1, std::move(c), std::move(s)); });
        f.start(f.admit(7));
        ASSERT_TRUE(wait_until([&] { return f.chunks().size() == 1; }));
        cancel_server_stream(*f.serve->tables, CallKey{1, 2, 3, 7});
        const RpcResponse end = f.terminal();
        EXPECT_EQ(end.status, RpcStatus(RpcStatus::Kind::Cancelled));
        EXPECT_EQ(end.body.view(), "server observed CANCEL during streaming handler execution");
        EXPECT_EQ(f.chunks(), (std::vector<std::string>{"c0", "late"}));
    }
    // A pump waiting for credit ends at the CANCEL instead of hanging.
    {
        auto p = std::make_shared<Probe>();
        Fixture f([p](StreamCall c, ResponseSink s) { return emit_wait_emit(p, 2, std::move(c), std::move(s)); });
        f.serve->pump_grace = std::chrono::seconds(30);  // the handler returns well before
        f.start(f.admit(8, {{"zrpc-stream-window-initial", "1"}}));
        ASSERT_TRUE(wait_until([&] { return f.chunks().size() == 1 && p->emitted.load() == 2; }));
        cancel_server_stream(*f.serve->tables, CallKey{1, 2, 3, 8});
        const RpcResponse end = f.terminal();
        EXPECT_EQ(end.status, RpcStatus(RpcStatus::Kind::Cancelled));
        EXPECT_EQ(f.chunks(), (std::vector<std::string>{"c0"}));
    }
}

rt::Task<StreamHandlerResult> drop_sink_and_hang(std::shared_ptr<Probe> p, StreamCall, ResponseSink sink) {
    sink.send(text("only"));
    { ResponseSink gone = std::move(sink); }
    co_await p->go.notified();  // never notified: ends only when aborted
    co_return StreamComplete{};
}

TEST(StreamCall, PumpEndingWhileTheHandlerRunsFailsAfterTheGrace) {
    auto p = std::make_shared<Probe>();
    Fixture f([p](StreamCall c, ResponseSink s) { return drop_sink_and_hang(p, std::move(c), std::move(s)); });
    f.serve->pump_grace = std::chrono::milliseconds(20);
    f.start(f.admit(1));
    const RpcResponse end = f.terminal();
    EXPECT_EQ(end.status, RpcStatus(RpcStatus::Kind::Internal));
    EXPECT_EQ(end.body.view(), "response pump failed");
    EXPECT_EQ(f.chunks(), (std::vector<std::string>{"only"}));
    EXPECT_TRUE(wait_until([&] { return f.metrics->handler_in_flight.load() == 0; }));
}

TEST(StreamCall, OutcomeFromOutsideEndsTheCallAndReachesItsRecord) {
    auto p = std::make_shared<Probe>();
    Fixture f([p](StreamCall c, ResponseSink s) { return emit_wait_emit(p, 1, std::move(c), std::move(s)); });
    auto in = f.admit(1);
    auto ctx = in.call.context;
    in.watch = std::make_shared<mesh::CompletionSlot>();
    auto watch = in.watch;
    in.handler_done = std::make_shared<rt::CancellationToken>();
    f.start(std::move(in));
    ASSERT_TRUE(wait_until([&] { return f.chunks().size() == 1; }));
    watch->put(mesh::CallOutcome::of(Kind::LimitExceeded));
    const RpcResponse end = f.terminal();
    EXPECT_EQ(end.status, RpcStatus(RpcStatus::Kind::AdmissionRefused));
    EXPECT_EQ(end.body.view(), std::string_view("\x02", 1));
    EXPECT_TRUE(ctx->is_cancelled());
}

TEST(StreamCall, SinkDropsChunksBeyondTheChannelAndCountsThem) {
    auto [tx, rx] = rt::mpsc::bounded<StreamChunk>(kStreamChannelCapacity);
    auto metrics = std::make_shared<RpcServiceCounters>();
    ResponseSink sink(std::move(tx), metrics);
    for (std::size_t i = 0; i < kStreamChannelCapacity; ++i) ASSERT_TRUE(sink.send(text("x")));
    EXPECT_FALSE(sink.send(text("over")));
    EXPECT_EQ(metrics->streaming_chunks_dropped_total.load(), 1u);
    rx.close();
    EXPECT_FALSE(sink.send(text("closed")));
    EXPECT_EQ(metrics->streaming_chunks_dropped_total.load(), 1u) << "a finished pump is not a full channel";
}

// Emits `n` chunks without yielding, then opens the probe's gate.
rt::Task<StreamHandlerResult> flood(std::shared_ptr<Probe> p, int n, StreamCall, ResponseSink sink) {
    for (int i = 0; i < n; ++i) sink.send(text(std::to_string(i)));
    p->go.notify_one();
    co_return StreamComplete{};
}

TEST(StreamCall, ChunksDroppedByAFullSinkEndTheStreamAsAFailure) {
    // Nothing goes out until the handler has emitted: the channel fills at
    // 1,024 and the rest are dropped; the end must not claim completeness.
    auto p = std::make_shared<Probe>();
    const int n = static_cast<int>(kStreamChannelCapacity) + 200;
    Fixture f([p, n](StreamCall c, ResponseSink s) { return flood(p, n, std::move(c), std::move(s)); });
    auto s = f.sent;
    auto gate = std::make_shared<std::atomic<bool>>(false);
    f.serve->send = [s, p, gate](ReplyAddress, RpcResponse r) -> rt::Task<void> {
        if (!gate->exchange(true)) co_await p->go.notified();
        std::lock_guard lk(s->mu);
        s->responses.push_back(std::move(r));
    };
    f.start(f.admit(1));
    const RpcResponse end = f.terminal();
    EXPECT_EQ(end.status, RpcStatus(RpcStatus::Kind::Internal));
    EXPECT_NE(header_of(end), "end");
    const std::uint64_t dropped = f.metrics->streaming_chunks_dropped_total.load();
    EXPECT_GE(dropped, 199u);  // at most one chunk left the channel before it filled
    EXPECT_EQ(end.body.view(), "response stream incomplete: " + std::to_string(dropped) + " chunk(s) were not sent");
    // What did go out is a prefix of the emitted order, and all that was kept.
    const auto got = f.chunks();
    EXPECT_EQ(got.size() + dropped, static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], std::to_string(i));
}

TEST(StreamCall, AChunkThatFailedToSendEndsTheStreamAsAFailure) {
    Fixture f(emit_three);
    auto s = f.sent;
    auto calls = std::make_shared<std::atomic<int>>(0);
    f.serve->send_chunk = [s, calls](ReplyAddress, RpcResponse r) -> rt::Task<bool> {
        if (calls->fetch_add(1) == 1) co_return false;  // the second chunk is refused by the transport
        std::lock_guard lk(s->mu);
        s->responses.push_back(std::move(r));
        co_return true;
    };
    f.start(f.admit(1));
    const RpcResponse end = f.terminal();
    EXPECT_EQ(end.status, RpcStatus(RpcStatus::Kind::Internal));
    EXPECT_EQ(end.body.view(), "response stream incomplete: 1 chunk(s) were not sent");
    EXPECT_EQ(f.chunks(), (std::vector<std::string>{"a", "ccc"}));
}

TEST(StreamCall, SinkLossCountsDistinctDropsAndForgivesAChunkQueuedAgain) {
    auto [tx, rx] = rt::mpsc::bounded<StreamChunk>(2);
    auto loss = std::make_shared<StreamLoss>();
    ResponseSink sink(std::move(tx), nullptr, loss);
    ASSERT_TRUE(sink.send(text("0")));
    ASSERT_TRUE(sink.send(text("1")));
    // A handler that retries: "2" refused three times, then queued once room is made.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(sink.send(text("2")));
    EXPECT_EQ(loss->chunks.load(), 1u);
    ASSERT_TRUE(rx.try_recv());
    ASSERT_TRUE(sink.send(text("2")));
    EXPECT_EQ(loss->chunks.load(), 0u) << "the dropped chunk went out after all";
    // A handler that does not: "3" and "4" dropped, then "5" queued.
    EXPECT_FALSE(sink.send(text("3")));
    EXPECT_FALSE(sink.send(text("4")));
    ASSERT_TRUE(rx.try_recv());
    ASSERT_TRUE(sink.send(text("5")));
    EXPECT_EQ(loss->chunks.load(), 2u);
}

TEST(StreamCall, LossTurnsOnlyANormalEndIntoAFailure) {
    const auto internal = RpcStatus(RpcStatus::Kind::Internal).wire();
    struct Case {
        mesh::CallOutcome in;
        std::uint64_t lost;
        mesh::CallOutcome want;
    };
    const Case cases[] = {
        {mesh::CallOutcome::of(Kind::StreamEnd), 0, mesh::CallOutcome::of(Kind::StreamEnd)},
        {mesh::CallOutcome::of(Kind::StreamEnd), 3,
         mesh::CallOutcome::failed(internal, "response stream incomplete: 3 chunk(s) were not sent")},
        {mesh::CallOutcome::failed(0x8001, "app"), 3, mesh::CallOutcome::failed(0x8001, "app")},
        {mesh::CallOutcome::of(Kind::DeadlineExceeded), 5, mesh::CallOutcome::of(Kind::DeadlineExceeded)},
        {mesh::CallOutcome::of(Kind::Cancelled), 1, mesh::CallOutcome::of(Kind::Cancelled)},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome_after_loss(c.in, c.lost), c.want) << c.lost;
}

}  // namespace stream_call_test
}  // namespace zor::rpc
