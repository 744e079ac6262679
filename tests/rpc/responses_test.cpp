// Responses the serving side makes up: from recorded outcomes, from handler
// results, and the delivery decision for a unary call's response.
#include "rpc/server/responses.h"
#include "rpc/wire/fragment.h"

#include <gtest/gtest.h>

namespace zor::rpc {
namespace responses_test {

using K = mesh::CallOutcome::Kind;

TEST(RpcResponses, OutcomesTurnIntoTheirResponses) {
    struct Case {
        mesh::CallOutcome outcome;
        std::uint16_t status;
        std::string body;
        RpcHeaders headers;
    };
    const Case cases[] = {
        {mesh::CallOutcome::of(K::Cancelled), 5, "server observed CANCEL during streaming handler execution", {}},
        {mesh::CallOutcome::of(K::DeadlineExceeded), 3, "stream deadline_ns exceeded", {}},
        {mesh::CallOutcome::of(K::Reserved2), 9, std::string(1, '\0'), {}},
        {mesh::CallOutcome::of(K::AdmissionStale), 9, std::string(1, '\0'), {}},
        {mesh::CallOutcome::of(K::AdmissionInvalid), 9, std::string(1, '\0'), {}},
        {mesh::CallOutcome::of(K::LimitExceeded), 9, std::string(1, '\x02'), {}},
        {mesh::CallOutcome::of(K::SessionReplaced), 5, "peer session replaced", {}},
        {mesh::CallOutcome::of(K::NodeShutdown), 5, "server observed CANCEL during streaming handler execution", {}},
        {mesh::CallOutcome::of(K::ResponsePumpFailed), 6, "response pump failed", {}},
        {mesh::CallOutcome::of(K::StreamEnd), 0, "", {{"zrpc-streaming", "end"}}},
        {mesh::CallOutcome::failed(0x8001, "mine"), 0x8001, "mine", {}},
    };
    for (const auto& c : cases) {
        const RpcResponse r = outcome_response(c.outcome);
        EXPECT_EQ(r.status.wire(), c.status) << static_cast<int>(c.outcome.kind);
        EXPECT_EQ(r.body.to_string(), c.body) << static_cast<int>(c.outcome.kind);
        EXPECT_EQ(r.headers, c.headers);
    }
}

TEST(RpcResponses, HandlerResults) {
    struct Case {
        const char* what;
        UnaryHandlerResult result;
        RpcStatus status;
        std::string body;
    };
    RpcResponse own;
    own.status = RpcStatus::application(12);
    own.body = Bytes::copy_from(std::string_view("own"));
    Case cases[] = {
        {"response", own, RpcStatus::application(12), "own"},
        {"error text", HandlerErrorText{"bad input"}, RpcStatus::Kind::Internal, "bad input"},
        {"app 0x7fff", HandlerApplicationError{0x7fff, Bytes::copy_from(std::string_view("b"))},
         RpcStatus::Kind::Internal, "b"},
        {"app 0x8000", HandlerApplicationError{0x8000, Bytes::copy_from(std::string_view("b"))},
         RpcStatus::application(0x8000), "b"},
        {"panic text", HandlerPanic{"index 3 out of range"}, RpcStatus::Kind::Internal,
         "handler panicked: index 3 out of range"},
        {"panic other", HandlerPanic{std::nullopt}, RpcStatus::Kind::Internal, "handler panicked: <non-string panic>"},
    };
    for (auto& c : cases) {
        const RpcResponse r = handler_result_response(std::move(c.result));
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body.to_string(), c.body) << c.what;
    }
}

RpcResponse sized(std::size_t encoded) {
    RpcResponse r;
    r.body = Bytes::from_vector(std::vector<std::uint8_t>(encoded - 7, 0x41));
    return r;
}

TEST(RpcResponses, UnaryDeliveryPlans) {
    struct Case {
        const char* what;
        std::size_t encoded;
        bool accepts;
        bool large_sender;
        UnaryDelivery how;
        std::size_t messages;
        std::string first_body;  // checked when not empty
    };
    const Case cases[] = {
        {"fits one packet", 8072, true, true, UnaryDelivery::Messages, 1, ""},
        {"large, sender", 8073, true, true, UnaryDelivery::LargeSender, 0, ""},
        {"large, no sender", 8073, true, false, UnaryDelivery::Messages, 2, ""},
        {"large, caller takes no fragments", 8073, false, true, UnaryDelivery::Messages, 1, ""},
        {"largest", 1048576, true, false, UnaryDelivery::Messages, 256, ""},
        {"over the limit", 1048577, true, true, UnaryDelivery::Messages, 1,
         "encoded response exceeds 1048576-byte limit"},
    };
    for (const auto& c : cases) {
        auto plan = plan_unary_delivery(sized(c.encoded), c.accepts, c.large_sender);
        EXPECT_EQ(plan.how, c.how) << c.what;
        EXPECT_EQ(plan.messages.size(), c.messages) << c.what;
        if (!c.first_body.empty()) {
            EXPECT_EQ(plan.messages[0].body.to_string(), c.first_body) << c.what;
            EXPECT_EQ(plan.messages[0].status.wire(), 6);
        }
    }
    RpcResponse reserved;
    reserved.headers = {{"zrpc-response-fragment-v1", "abcdef"}};
    auto plan = plan_unary_delivery(reserved, false, false);
    ASSERT_EQ(plan.messages.size(), 1u);
    EXPECT_EQ(plan.messages[0].body.to_string(), "reserved fragment header in handler response");

    // A response that no encoder can write without cutting a length is
    // replaced, whichever path it would take.
    RpcResponse wide;
    wide.headers.assign(40, RpcHeader{"h", "v"});
    for (bool accepts : {false, true}) {
        auto p = plan_unary_delivery(wide, accepts, true);
        ASSERT_EQ(p.messages.size(), 1u);
        EXPECT_EQ(p.messages[0].status.wire(), 6);
        EXPECT_NE(p.messages[0].body.view().find("length 40 exceeds limit 32 for headers"), std::string_view::npos);
    }
}

}  // namespace responses_test
}  // namespace zor::rpc
