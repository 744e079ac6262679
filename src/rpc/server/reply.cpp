#include "rpc/server/reply.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in send_response (a known false positive: both sides are
// awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/endian.h"
#include "channel/name.h"
#include "rpc/serve/service_names.h"
#include "rpc/wire/fragment.h"
#include "rpc/wire/frame.h"
#include "wire/channel_key.h"

#include <cstring>
#include <vector>

namespace zor::rpc {

namespace {

bool is_response_kind(const Bytes& frame) {
    return frame.size() >= kRpcMetaLen && frame[0] == static_cast<std::uint8_t>(RpcFrameKind::Response);
}

}  // namespace

Result<Bytes, bus::AdapterError> check_reply_frame_size(Bytes frame) {
    const std::size_t n = frame.size() > SIZE_MAX - 8 ? SIZE_MAX : frame.size() + 8;
    if (n <= kSinglePacketLimit) return frame;
    if (!is_response_kind(frame)) {
        return Err(bus::AdapterError::connection("RPC control event of " + std::to_string(n) + " bytes exceeds the " +
                                                 std::to_string(kSinglePacketLimit) +
                                                 "-byte single-packet limit; nothing was sent"));
    }
    RpcResponse replacement;
    replacement.status = RpcStatus::Kind::Internal;
    replacement.body = Bytes::from_string("RPC response event of " + std::to_string(n) + " bytes exceeds the " +
                                          std::to_string(kSinglePacketLimit) +
                                          "-byte single-packet limit; large-response transport is not supported on "
                                          "this path. The handler may have completed; do not automatically retry.");
    BytesMut out;
    out.resize(kRpcMetaLen);
    std::memcpy(out.data(), frame.data(), kRpcMetaLen);
    (void)RpcResponse::encode(replacement, out);  // a short text, no headers: within bounds
    return out.freeze();
}

Bytes insert_channel_hash(const Bytes& frame, std::uint64_t channel_hash) {
    if (frame.size() < kRpcMetaLen) return frame;
    std::vector<std::uint8_t> v(frame.size() + 8);
    std::memcpy(v.data(), frame.data(), kRpcMetaLen);
    store_le<std::uint64_t>(v.data() + kRpcMetaLen, channel_hash);
    std::memcpy(v.data() + kRpcFrameHeaderLen, frame.data() + kRpcMetaLen, frame.size() - kRpcMetaLen);
    return Bytes::from_vector(std::move(v));
}

bool is_response_fragment(const Bytes& frame) {
    if (!is_response_kind(frame)) return false;
    auto r = RpcResponse::decode(frame.slice(kRpcMetaLen));
    if (!r) return false;
    for (const auto& h : r->headers)
        if (h.name == kFragmentHeader) return true;
    return false;
}

rt::Task<Result<void, bus::AdapterError>> send_response(std::shared_ptr<ReplyTransport> transport, ReplyJob job,
                                                        bool direct_only) {
    auto sized = check_reply_frame_size(std::move(job.frame));
    if (!sized) co_return Err(std::move(sized.error()));
    const bool fragment = is_response_fragment(*sized);
    Bytes frame = insert_channel_hash(*sized, job.channel_hash);

    std::optional<std::uint64_t> node = job.target;
    if (!node && !direct_only) node = transport->node_of_origin(job.caller);
    if (node) {
        std::optional<std::uint64_t> pinned;
        if (fragment) pinned = job.pinned_epoch;
        auto sending = transport->send_direct(*node, job.routing_word, frame, pinned);
        auto sent = co_await std::move(sending);
        if (!sent) co_return Err(std::move(sent.error()));
        if (*sent == ReplyTransport::DirectOutcome::Sent) co_return Result<void, bus::AdapterError>{};
        // A fragment is never rerouted: the large response would be split
        // across two sessions.
        if (fragment) co_return Err(bus::AdapterError::connection(std::string(kSessionRetiredText)));
    }
    if (direct_only) co_return Result<void, bus::AdapterError>{};
    auto publishing = transport->publish(job.channel, std::move(frame));
    auto published = co_await std::move(publishing);
    if (!published) co_return Err(std::move(published.error()));
    co_return Result<void, bus::AdapterError>{};
}

std::string capability_denied_text(std::string_view service) {
    return "callee-side capability-auth gate denied zrpc:" + std::string(service);
}

std::string service_not_served_text(std::string_view service) {
    return "no zrpc service " + std::string(service) + " is served on this node";
}

Bytes build_response_frame(std::uint64_t local_origin, std::uint64_t call_id, const RpcResponse& response) {
    RpcFrameHeader meta;
    meta.kind = static_cast<std::uint8_t>(RpcFrameKind::Response);
    meta.origin = local_origin;
    meta.call_id = call_id;
    BytesMut out;
    out.resize(kRpcMetaLen);
    write_rpc_meta(out.data(), meta);
    (void)RpcResponse::encode(response, out);
    return out.freeze();
}

std::optional<ReplyJob> build_status_reply(std::string_view service, std::uint64_t local_origin,
                                           std::uint64_t caller, std::uint64_t call_id,
                                           std::optional<std::uint64_t> target, const RpcResponse& response) {
    auto name = channel::ChannelName::make(reply_channel_name(service, caller));
    if (!name) return std::nullopt;
    ReplyJob job;
    job.target = target;
    job.channel = std::string(name->str());
    job.frame = build_response_frame(local_origin, call_id, response);
    job.caller = caller;
    job.call_id = call_id;
    job.channel_hash = wire::channel_hash(name->str());
    job.routing_word = job.channel_hash | (std::uint64_t{1} << 48);
    return job;
}

}  // namespace zor::rpc
