// Typed calls: a request record encoded in the compact record form, one
// unary call to a named node under a deadline of now + timeout, the reply
// body decoded into the response record (bytes after a complete record are
// ignored; the reply's headers are not looked at).
//
// A record type R takes part by providing
//   void encode(CompactWriter&) const;                        (requests)
//   static Result<R, CompactError> decode(CompactReader&);     (responses)
// Compact encoding cannot fail, so a Codec failure always comes from the
// reply. A non-success status never reaches the decoder: the unary call
// turns it into its RpcCallError first.
#pragma once

#include "base/compact.h"
#include "base/duration.h"
#include "rpc/client/call_error.h"
#include "rpc/client/unary_call.h"
#include "rt/task.h"

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace zor::rpc {

class RpcClientState;

struct TypedCallError {
    enum class Kind : std::uint8_t { Call = 0, Codec = 1 };
    Kind kind = Kind::Call;
    RpcCallError call;  // Call: the unary call's failure, unchanged
    std::string codec;  // Codec: the record codec's own text

    static TypedCallError of_call(RpcCallError e) { return {Kind::Call, std::move(e), {}}; }
    static TypedCallError of_codec(const CompactError& e) { return {Kind::Codec, {}, e.display()}; }
    // The call's text, or the codec's.
    std::string display() const { return kind == Kind::Call ? call.display() : codec; }
};

template <class R>
concept TypedRequest = requires(const R& r, CompactWriter& w) {
    { r.encode(w) } -> std::same_as<void>;
};
template <class R>
concept TypedResponse = requires(CompactReader& rd) {
    { R::decode(rd) } -> std::same_as<Result<R, CompactError>>;
};

// The call options of a typed call: the deadline now + timeout and nothing
// else. A timeout too large for the monotonic clock means no deadline.
RpcCallOptions typed_call_options(Duration timeout);

// Decodes a reply body from its front; later bytes are ignored.
template <TypedResponse R>
Result<R, TypedCallError> decode_typed_reply(const Bytes& body) {
    CompactReader reader(body);
    auto decoded = R::decode(reader);
    if (!decoded) return Err(TypedCallError::of_codec(decoded.error()));
    return std::move(*decoded);
}

template <TypedRequest Req>
Bytes encode_typed_request(const Req& request) {
    BytesMut out;
    CompactWriter writer(out);
    request.encode(writer);
    return out.freeze();
}

// Dropping the call before it completes drops the unary call, which cancels
// it on the server.
template <TypedResponse Resp, TypedRequest Req>
rt::Task<Result<Resp, TypedCallError>> call_typed(std::shared_ptr<RpcClientState> state,
                                                  std::shared_ptr<CallNodeOps> ops, std::uint64_t target,
                                                  std::string service, Req request, Duration timeout) {
    Bytes body = encode_typed_request(request);
    RpcCallOptions options = typed_call_options(timeout);
    auto calling = dispatch_call(std::move(state), std::move(ops), target, std::move(service), std::move(body),
                                 std::move(options));
    Result<RpcResponse, RpcCallError> reply = co_await std::move(calling);
    if (!reply) co_return Err(TypedCallError::of_call(std::move(reply.error())));
    co_return decode_typed_reply<Resp>(reply->body);
}

}  // namespace zor::rpc
