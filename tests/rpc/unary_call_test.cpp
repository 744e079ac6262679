// The unary call task: one response per call, from the handler's result, a
// panic or the call's cancellation (with the outcome its record holds);
// delivery whole, as fragments or through the large-response sender; the
// call leaves the in-flight table and its record when it ends.
#include "rpc/server/unary_call.h"

#include "rt/runtime.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <vector>

namespace zor::rpc {
namespace unary_call_test {

struct FnHandler : UnaryHandler {
    std::function<UnaryHandlerResult(UnaryCall&)> fn;
    explicit FnHandler(std::function<UnaryHandlerResult(UnaryCall&)> f) : fn(std::move(f)) {}
    rt::Task<UnaryHandlerResult> call(UnaryCall c) override { co_return fn(c); }
};

struct Sent {
    std::mutex mu;
    std::vector<RpcResponse> small;
    std::vector<RpcResponse> large;
};

struct Fixture {
    std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create({.worker_threads = 1});
    std::shared_ptr<Sent> sent = std::make_shared<Sent>();
    std::shared_ptr<UnaryServeContext> serve = std::make_shared<UnaryServeContext>();
    UnaryIntake intake{std::make_shared<InFlightCalls>()};

    explicit Fixture(std::function<UnaryHandlerResult(UnaryCall&)> fn, bool with_large = false) {
        serve->handler = std::make_shared<FnHandler>(std::move(fn));
        serve->in_flight = intake.in_flight();
        serve->metrics = std::make_shared<RpcServiceCounters>();
        auto s = sent;
        serve->send = [s](ReplyAddress, RpcResponse r) -> rt::Task<void> {
            std::lock_guard lk(s->mu);
            s->small.push_back(std::move(r));
            co_return;
        };
        if (with_large) {
            serve->large_sender = [s](LargeResponseJob j) -> rt::Task<void> {
                std::lock_guard lk(s->mu);
                s->large.push_back(std::move(j.response));
                co_return;
            };
        }
    }

    UnaryCallInput admit(std::uint64_t call_id, std::uint16_t flags = 0,
                         std::shared_ptr<RpcCallContext> org_ctx = nullptr) {
        RpcRequest r;
        r.service = "echo";
        r.flags = flags;
        r.body = Bytes::copy_from(std::string_view("ping"));
        BytesMut out;
        EXPECT_TRUE(RpcRequest::encode(r, out));
        const CallKey key{1, 2, 3, call_id};
        auto res = intake.on_request(out.freeze(), key, std::move(org_ctx), std::nullopt);
        UnaryCallInput in;
        in.call = std::get<AdmittedUnaryCall>(std::move(res));
        in.key = key;
        in.address = ReplyAddress{1, 2, 3, call_id};
        return in;
    }
    void run(UnaryCallInput in) { runtime->block_on(run_unary_call(serve, std::move(in))); }
};

TEST(UnaryCall, HandlerResultsBecomeOneResponse) {
    Fixture f([](UnaryCall& c) -> UnaryHandlerResult {
        RpcResponse r;
        r.body = c.request.body;
        return r;
    });
    f.run(f.admit(1));
    ASSERT_EQ(f.sent->small.size(), 1u);
    EXPECT_EQ(f.sent->small[0].body.view(), "ping");
    EXPECT_EQ(f.intake.in_flight()->size(), 0u) << "the call left the in-flight table";
    EXPECT_EQ(f.serve->metrics->handler_invocations_total.load(), 1u);
    EXPECT_EQ(f.serve->metrics->handler_in_flight.load(), 0u);
    EXPECT_EQ(f.serve->metrics->handler_duration_count.load(), 1u);
}

TEST(UnaryCall, PanicsAreAnsweredAndCounted) {
    Fixture f([](UnaryCall&) -> UnaryHandlerResult { throw std::runtime_error("index 3 out of range"); });
    f.run(f.admit(1));
    Fixture g([](UnaryCall&) -> UnaryHandlerResult { throw 42; });
    g.run(g.admit(1));
    ASSERT_EQ(f.sent->small.size(), 1u);
    EXPECT_EQ(f.sent->small[0].status.wire(), 6);
    EXPECT_EQ(f.sent->small[0].body.view(), "handler panicked: index 3 out of range");
    EXPECT_EQ(f.serve->metrics->handler_panics_total.load(), 1u);
    ASSERT_EQ(g.sent->small.size(), 1u);
    EXPECT_EQ(g.sent->small[0].body.view(), "handler panicked: <non-string panic>");
}

TEST(UnaryCall, CancelledCallsAnswerWithTheirOutcome) {
    std::shared_ptr<RpcCallContext> seen;
    Fixture f([&](UnaryCall& c) -> UnaryHandlerResult {
        c.context->cancel();  // a CANCEL landing while the handler runs
        return RpcResponse{};
    });
    f.run(f.admit(1));
    ASSERT_EQ(f.sent->small.size(), 1u);
    EXPECT_EQ(f.sent->small[0].status.wire(), 5);
    EXPECT_EQ(f.sent->small[0].body.view(), "server observed CANCEL during streaming handler execution");

    // An organisation-admitted call whose record was completed from outside
    // answers with that outcome and finishes the record.
    auto state = std::make_shared<mesh::RpcServerState>();
    auto view = std::make_shared<mesh::OrgAdmissionView>();
    view->words.credential = 1;
    state->set_admission_view(view);
    const mesh::CallKey record{{}, 1};
    auto res = state->reserve_call(record, 1000);
    ASSERT_TRUE(res);
    auto adm = state->activate_call(*res, mesh::PresentedCredential{}, 1000);
    ASSERT_TRUE(adm);
    auto org_ctx = std::make_shared<RpcCallContext>();
    auto callback = std::make_shared<mesh::CompletionCallback>([org_ctx](const mesh::CallOutcome&) { org_ctx->cancel(); });
    auto guard = state->dispatch_call(*adm, std::make_shared<mesh::CompletionSlot>(), callback);
    ASSERT_TRUE(guard);
    Fixture g([&](UnaryCall&) -> UnaryHandlerResult {
        state->complete_call(record, guard->handle(), mesh::CallOutcome::of(mesh::CallOutcome::Kind::SessionReplaced));
        return RpcResponse{};
    });
    auto in = g.admit(1, 0, org_ctx);
    in.state = state;
    in.guard = std::move(*guard);
    g.run(std::move(in));
    ASSERT_EQ(g.sent->small.size(), 1u);
    EXPECT_EQ(g.sent->small[0].body.view(), "peer session replaced");
    EXPECT_EQ(state->size(), 0u) << "the call guard finished the record";
    EXPECT_EQ(state->open_calls(), 0u);
}

RpcResponse sized(std::size_t encoded) {
    RpcResponse r;
    r.body = Bytes::from_vector(std::vector<std::uint8_t>(encoded - 7, 0x41));
    return r;
}

TEST(UnaryCall, LargeResponsesLeaveAsFragmentsOrThroughTheLargeSender) {
    Fixture f([](UnaryCall&) -> UnaryHandlerResult { return sized(10'007); });
    f.run(f.admit(1, FLAG_RPC_ACCEPTS_FRAGMENTS));
    EXPECT_EQ(f.sent->small.size(), 3u);

    Fixture g([](UnaryCall&) -> UnaryHandlerResult { return sized(10'007); }, true);
    g.run(g.admit(1, FLAG_RPC_ACCEPTS_FRAGMENTS));
    EXPECT_EQ(g.sent->small.size(), 0u);
    ASSERT_EQ(g.sent->large.size(), 1u);
    EXPECT_EQ(g.sent->large[0].encoded_len(), 10'007u);

    Fixture h([](UnaryCall&) -> UnaryHandlerResult { return sized(10'007); }, true);
    h.run(h.admit(1));  // the caller takes no fragments: sent whole
    ASSERT_EQ(h.sent->small.size(), 1u);
    EXPECT_EQ(h.sent->small[0].encoded_len(), 10'007u);
}

}  // namespace unary_call_test
}  // namespace zor::rpc

namespace zor::rpc {
namespace unary_call_test {

Bytes frame(std::uint8_t kind, std::uint64_t word4, std::uint64_t call_id, std::span<const std::uint8_t> body) {
    return build_rpc_frame(RpcFrameHeader{kind, 0, word4, call_id, 0x5151}, body);
}

TEST(UnaryCall, FramesOfAUnaryService) {
    UnaryIntake intake(std::make_shared<InFlightCalls>());
    RpcRequest r;
    r.service = "echo";
    BytesMut b;
    ASSERT_TRUE(RpcRequest::encode(r, b));
    const Bytes body = b.freeze();

    // A CANCEL before its REQUEST, then the REQUEST: the call starts cancelled.
    EXPECT_FALSE(handle_unary_frame(intake, frame(18, 4, 1, {}), 9, 7, std::nullopt, 1000).spawn);
    auto a = handle_unary_frame(intake, frame(16, 4, 1, body.span()), 9, 7, std::nullopt, 1000);
    ASSERT_TRUE(a.spawn);
    EXPECT_TRUE(a.spawn->call.context->is_cancelled());
    EXPECT_EQ(a.spawn->address.word4, 4u);
    EXPECT_EQ(a.spawn->address.call_id, 1u);
    EXPECT_EQ((a.spawn->key), (CallKey{9, 7, 4, 1}));

    // Duplicate: a reply, no call.
    auto dup = handle_unary_frame(intake, frame(16, 4, 1, body.span()), 9, 7, std::nullopt, 1000);
    ASSERT_TRUE(dup.reply);
    EXPECT_FALSE(dup.spawn);
    EXPECT_EQ(dup.reply->status.wire(), 6);

    // Short frames and other kinds change nothing.
    const Bytes whole = frame(16, 4, 2, body.span());
    EXPECT_FALSE(handle_unary_frame(intake, whole.slice(0, 23), 9, 7, std::nullopt, 1000).spawn);
    auto short_request = handle_unary_frame(intake, whole.slice(0, 31), 9, 7, std::nullopt, 1000);
    EXPECT_FALSE(short_request.spawn || short_request.reply);
    auto grant = handle_unary_frame(intake, frame(20, 4, 2, body.span()), 9, 7, std::nullopt, 1000);
    EXPECT_FALSE(grant.spawn || grant.reply);
    EXPECT_EQ(intake.in_flight()->size(), 1u);

    // A refused organisation-admitted REQUEST finishes its record.
    auto state = std::make_shared<mesh::RpcServerState>();
    auto view = std::make_shared<mesh::OrgAdmissionView>();
    view->words.credential = 1;
    state->set_admission_view(view);
    auto res = state->reserve_call(mesh::CallKey{{}, 5}, 1000);
    auto adm = state->activate_call(*res, mesh::PresentedCredential{}, 1000);
    auto guard = state->dispatch_call(*adm, nullptr, nullptr);
    ASSERT_TRUE(guard);
    UnaryOrgAdmission org{std::make_shared<RpcCallContext>(), state, std::move(*guard), {}};
    const std::uint8_t junk[] = {0};
    auto refused = handle_unary_frame(intake, frame(16, 4, 5, junk), 9, 7, std::move(org), 1000);
    ASSERT_TRUE(refused.reply);
    EXPECT_EQ(refused.reply->status.wire(), 7);
    EXPECT_EQ(state->size(), 0u);
}

}  // namespace unary_call_test
}  // namespace zor::rpc
