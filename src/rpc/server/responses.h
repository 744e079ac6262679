// The responses the serving side makes up itself: from an outcome recorded
// for a call outside its handler, and from what a unary handler returned.
#pragma once

#include "mesh/rpc_server_state.h"
#include "rpc/wire/message.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zor::rpc {

// The status-5 texts a served call ends with when it was cancelled (by its
// caller's CANCEL, or by the server: its shutdown, the service's teardown),
// by call shape: unary and server-streaming, client-streaming, duplex.
inline constexpr std::string_view kCancelObservedText = "server observed CANCEL during streaming handler execution";
inline constexpr std::string_view kClientStreamCancelText =
    "server observed CANCEL during client-streaming handler execution";
inline constexpr std::string_view kDuplexCancelText = "server observed CANCEL during duplex handler execution";
// Whether `body` is one of them.
bool is_cancel_observed_text(std::string_view body);
inline constexpr std::string_view kStreamDeadlineText = "stream deadline_ns exceeded";
inline constexpr std::string_view kSessionReplacedText = "peer session replaced";
inline constexpr std::string_view kPumpFailedText = "response pump failed";

// The response a call's recorded outcome turns into.
RpcResponse outcome_response(const mesh::CallOutcome& outcome);

// What a unary handler returned.
struct HandlerErrorText {
    std::string text;
};
struct HandlerApplicationError {
    std::uint16_t code = 0;
    Bytes body;
};
struct HandlerPanic {
    std::optional<std::string> message;  // nullopt: the payload was not text
};
using UnaryHandlerResult = std::variant<RpcResponse, HandlerErrorText, HandlerApplicationError, HandlerPanic>;

// The response for a handler's result: a response as it is; an error text
// as Internal; an application error as its code from 0x8000 up, Internal
// below; a panic as Internal "handler panicked: {}".
RpcResponse handler_result_response(UnaryHandlerResult result);

// How a unary call's response leaves.
enum class UnaryDelivery : std::uint8_t {
    LargeSender,  // handed whole to the large-response sender
    Messages,     // the listed responses, sent in order
};
struct UnaryDeliveryPlan {
    UnaryDelivery how = UnaryDelivery::Messages;
    RpcResponse whole;                  // LargeSender
    std::vector<RpcResponse> messages;  // Messages
};
// Decides the delivery of `response`. A response beyond the wire bounds is
// replaced by an Internal one naming the bound, never sent cut.
UnaryDeliveryPlan plan_unary_delivery(RpcResponse response, bool accepts_fragments, bool has_large_sender);

}  // namespace zor::rpc
