// A unary service's intake: lateness, duplicates, early cancels and their
// table, trace context, on injected wall-clock instants.
#include "rpc/server/unary_intake.h"

#include <gtest/gtest.h>

#include <vector>

namespace zor::rpc {
namespace unary_intake_test {

constexpr std::uint64_t kSec = 1'000'000'000ull;
constexpr std::uint64_t kNow = 1'800'000'000ull * kSec;

Bytes encode(const RpcRequest& r) {
    BytesMut out;
    EXPECT_TRUE(RpcRequest::encode(r, out));
    return out.freeze();
}

RpcRequest request(std::uint64_t deadline_ns = 0, std::uint16_t flags = 0) {
    RpcRequest r;
    r.service = "echo";
    r.deadline_ns = deadline_ns;
    r.flags = flags;
    r.body = Bytes::copy_from(std::string_view("hi"));
    return r;
}

CallKey key(std::uint64_t call_id) { return CallKey{0xaa, 0xbb, 0xcc, call_id}; }

const RpcResponse* refused(const UnaryIntakeResult& r) { return std::get_if<RpcResponse>(&r); }
const AdmittedUnaryCall* admitted(const UnaryIntakeResult& r) { return std::get_if<AdmittedUnaryCall>(&r); }

TEST(UnaryIntake, DeadlinesWithinTenSecondsOfNowAreServed) {
    struct Case {
        const char* what;
        std::uint64_t deadline;
        std::optional<std::uint64_t> now;
        bool refused;
    };
    const Case cases[] = {
        {"no deadline", 0, kNow, false},
        {"9 s past", kNow - 9 * kSec, kNow, false},
        {"exactly 10 s past", kNow - 10 * kSec, kNow, false},
        {"10 s and 1 ns past", kNow - 10 * kSec - 1, kNow, true},
        {"11 s past", kNow - 11 * kSec, kNow, true},
        {"in the future", kNow + kSec, kNow, false},
        {"clock before 1970", 1, std::nullopt, false},
        {"clock within 10 s of 1970", 1, 5 * kSec, false},
    };
    std::uint64_t id = 1;
    for (const auto& c : cases) {
        UnaryIntake intake(std::make_shared<InFlightCalls>());
        auto r = intake.on_request(encode(request(c.deadline)), key(id++), nullptr, c.now);
        if (c.refused) {
            ASSERT_TRUE(refused(r)) << c.what;
            EXPECT_EQ(refused(r)->status.wire(), 3);
            EXPECT_EQ(refused(r)->body.view(), "deadline already passed when request landed");
            EXPECT_TRUE(refused(r)->headers.empty());
            EXPECT_EQ(intake.in_flight()->size(), 0u) << "a refusal keeps no state";
        } else {
            ASSERT_TRUE(admitted(r)) << c.what;
        }
    }
}

TEST(UnaryIntake, MalformedAndDuplicateRequestsAreRefused) {
    UnaryIntake intake(std::make_shared<InFlightCalls>());
    auto bad = intake.on_request(Bytes::copy_from(std::string_view("\x00", 1)), key(1), nullptr, kNow);
    ASSERT_TRUE(refused(bad));
    EXPECT_EQ(refused(bad)->status.wire(), 7);
    EXPECT_EQ(refused(bad)->body.view(), "malformed request: truncated payload at empty service name");

    auto first = intake.on_request(encode(request()), key(2), nullptr, kNow);
    ASSERT_TRUE(admitted(first));
    auto second = intake.on_request(encode(request()), key(2), nullptr, kNow);
    ASSERT_TRUE(refused(second));
    EXPECT_EQ(refused(second)->status.wire(), 6);
    EXPECT_EQ(refused(second)->body.view(), "duplicate REQUEST for already-in-flight call_id");
    EXPECT_FALSE(admitted(first)->context->is_cancelled()) << "the first call is not disturbed";

    // A CANCEL takes the call out of flight: the same key is a new call again.
    intake.on_cancel(key(2), kNow);
    EXPECT_TRUE(admitted(first)->context->is_cancelled());
    EXPECT_TRUE(admitted(intake.on_request(encode(request()), key(2), nullptr, kNow)));
    // The call task's own removal does not remove a later call's entry.
    EXPECT_FALSE(intake.in_flight()->remove_if(key(2), admitted(first)->context.get()));
    EXPECT_EQ(intake.in_flight()->size(), 1u);
}

TEST(UnaryIntake, EarlyCancelStartsTheCallCancelledUnlessStale) {
    struct Case {
        std::uint64_t cancel_before;  // seconds before the REQUEST
        bool cancelled;
    };
    const Case cases[] = {{5, true}, {30, true}, {31, false}};
    std::uint64_t id = 10;
    for (const auto& c : cases) {
        UnaryIntake intake(std::make_shared<InFlightCalls>());
        intake.on_cancel(key(id), kNow - c.cancel_before * kSec);
        EXPECT_EQ(intake.early_cancels().size(), 1u);
        auto r = intake.on_request(encode(request()), key(id), nullptr, kNow);
        ASSERT_TRUE(admitted(r));
        EXPECT_EQ(admitted(r)->context->is_cancelled(), c.cancelled) << c.cancel_before;
        EXPECT_EQ(intake.early_cancels().size(), 0u) << "the REQUEST consumes the entry";
        ++id;
    }
}

TEST(UnaryIntake, EarlyCancelTableIsBoundedAndAgesOut) {
    UnaryIntake intake(std::make_shared<InFlightCalls>());
    for (std::uint64_t i = 0; i < EarlyCancels::kCapacity; ++i) intake.on_cancel(key(1000 + i), kNow + i);
    EXPECT_EQ(intake.early_cancels().size(), 1024u);
    intake.on_cancel(key(5), kNow + 2000);
    EXPECT_EQ(intake.early_cancels().size(), 1024u);
    // The oldest (key 1000) was evicted; the next oldest is still there.
    auto evicted = intake.on_request(encode(request()), key(1000), nullptr, kNow + 3000);
    EXPECT_FALSE(admitted(evicted)->context->is_cancelled());
    auto kept = intake.on_request(encode(request()), key(1001), nullptr, kNow + 3000);
    EXPECT_TRUE(admitted(kept)->context->is_cancelled());
    // 31 s later every remembered CANCEL is pruned by the next one.
    intake.on_cancel(key(7), kNow + 31 * kSec + 5000);
    EXPECT_EQ(intake.early_cancels().size(), 1u);
}

TEST(UnaryIntake, OrganisationCallsLoseAdmissionHeadersAndKeepTheirContext) {
    RpcRequest r = request();
    r.headers = {{"zor-org-admission", "p"}, {"Zor-Org-Admission", "q"}, {"x", "1"}};
    auto org_ctx = std::make_shared<RpcCallContext>();
    UnaryIntake intake(std::make_shared<InFlightCalls>());
    auto a = intake.on_request(encode(r), key(1), org_ctx, kNow);
    ASSERT_TRUE(admitted(a));
    EXPECT_EQ(admitted(a)->context, org_ctx);
    const RpcHeaders want = {{"Zor-Org-Admission", "q"}, {"x", "1"}};
    EXPECT_EQ(admitted(a)->request.headers, want);
    // Without organisation admission nothing is stripped.
    auto b = intake.on_request(encode(r), key(2), nullptr, kNow);
    EXPECT_EQ(admitted(b)->request.headers.size(), 3u);
    // An outside completion cancelling the organisation context reaches the call.
    org_ctx->cancel();
    EXPECT_TRUE(admitted(a)->context->is_cancelled());
}

TEST(UnaryIntake, TraceContextAndFragmentFlag) {
    RpcRequest r = request(0, FLAG_RPC_TRACE_CONTEXT | FLAG_RPC_ACCEPTS_FRAGMENTS);
    r.headers = {{"traceparent", "00-a"}, {"TraceParent", "00-b"}, {"tracestate", "\xff"}};
    UnaryIntake intake(std::make_shared<InFlightCalls>());
    auto a = intake.on_request(encode(r), key(1), nullptr, kNow);
    ASSERT_TRUE(admitted(a));
    EXPECT_TRUE(admitted(a)->accepts_fragments);
    ASSERT_TRUE(admitted(a)->trace);
    EXPECT_EQ(*admitted(a)->trace, (TraceContext{"00-b", ""}));

    r.flags = 0;  // without the flag the headers are not looked at
    auto b = intake.on_request(encode(r), key(2), nullptr, kNow);
    EXPECT_FALSE(admitted(b)->trace);
    EXPECT_FALSE(admitted(b)->accepts_fragments);

    RpcRequest only_state = request(0, FLAG_RPC_TRACE_CONTEXT);
    only_state.headers = {{"tracestate", "s"}};
    EXPECT_FALSE(extract_trace_context(only_state));
}

}  // namespace unary_intake_test
}  // namespace zor::rpc
