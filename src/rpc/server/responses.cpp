#include "rpc/server/responses.h"

#include "rpc/wire/fragment.h"

namespace zor::rpc {

namespace {
RpcResponse make(RpcStatus status, std::string_view body) {
    RpcResponse r;
    r.status = status;
    r.body = Bytes::copy_from(body);
    return r;
}
RpcResponse refusal_byte(std::uint8_t bucket) {
    RpcResponse r;
    r.status = RpcStatus::Kind::AdmissionRefused;
    const std::uint8_t b[1] = {bucket};
    r.body = Bytes::copy_from(std::span<const std::uint8_t>(b, 1));
    return r;
}
}  // namespace

bool is_cancel_observed_text(std::string_view body) {
    for (std::string_view t : {kCancelObservedText, kClientStreamCancelText, kDuplexCancelText})
        if (body == t) return true;
    return false;
}

RpcResponse outcome_response(const mesh::CallOutcome& o) {
    using K = mesh::CallOutcome::Kind;
    switch (o.kind) {
        case K::Cancelled:
        case K::NodeShutdown: return make(RpcStatus::Kind::Cancelled, kCancelObservedText);
        case K::DeadlineExceeded: return make(RpcStatus::Kind::DeadlineExceeded, kStreamDeadlineText);
        case K::Reserved2:
        case K::AdmissionStale:
        case K::AdmissionInvalid: return refusal_byte(0);
        case K::LimitExceeded: return refusal_byte(2);
        case K::SessionReplaced: return make(RpcStatus::Kind::Cancelled, kSessionReplacedText);
        case K::ResponsePumpFailed: return make(RpcStatus::Kind::Internal, kPumpFailedText);
        case K::StreamEnd: {
            RpcResponse r;
            r.headers.push_back(RpcHeader{std::string(kStreamingHeader), "end"});
            return r;
        }
        case K::Failed: return make(RpcStatus::from_wire(o.status), o.message);
    }
    return make(RpcStatus::Kind::Internal, kPumpFailedText);
}

RpcResponse handler_result_response(UnaryHandlerResult result) {
    struct Visit {
        RpcResponse operator()(RpcResponse&& r) const { return std::move(r); }
        RpcResponse operator()(HandlerErrorText&& e) const { return make(RpcStatus::Kind::Internal, e.text); }
        RpcResponse operator()(HandlerApplicationError&& e) const {
            RpcResponse r;
            r.status = e.code >= 0x8000 ? RpcStatus::application(e.code) : RpcStatus(RpcStatus::Kind::Internal);
            r.body = std::move(e.body);
            return r;
        }
        RpcResponse operator()(HandlerPanic&& p) const {
            return make(RpcStatus::Kind::Internal, "handler panicked: " + p.message.value_or("<non-string panic>"));
        }
    };
    return std::visit(Visit{}, std::move(result));
}

UnaryDeliveryPlan plan_unary_delivery(RpcResponse response, bool accepts_fragments, bool has_large_sender) {
    UnaryDeliveryPlan plan;
    bool reserved = false;
    for (const auto& h : response.headers) reserved |= h.name == kFragmentHeader;
    const std::size_t encoded = response.encoded_len();
    if (has_large_sender && accepts_fragments && !reserved && encoded > kUnfragmentedMaxEncoded &&
        encoded <= kLargeResponseLimit) {
        if (auto ok = check_response_wire_bounds(response); !ok) {
            plan.messages.push_back(wire_bounds_failure(ok.error()));
            return plan;
        }
        plan.how = UnaryDelivery::LargeSender;
        plan.whole = std::move(response);
        return plan;
    }
    if (reserved) {
        plan.messages.push_back(make(RpcStatus::Kind::Internal, "reserved fragment header in handler response"));
        return plan;
    }
    if (accepts_fragments && encoded > kUnfragmentedMaxEncoded) {
        if (encoded > kLargeResponseLimit) {
            plan.messages.push_back(make(RpcStatus::Kind::Internal, "encoded response exceeds 1048576-byte limit"));
            return plan;
        }
        fragment_response(std::move(response), plan.messages);
        return plan;
    }
    // One message; the send path replaces one over the single-packet limit.
    if (auto ok = check_response_wire_bounds(response); !ok) {
        plan.messages.push_back(wire_bounds_failure(ok.error()));
        return plan;
    }
    plan.messages.push_back(std::move(response));
    return plan;
}

}  // namespace zor::rpc
