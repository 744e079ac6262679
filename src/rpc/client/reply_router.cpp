#include "rpc/client/reply_router.h"

#include "base/endian.h"
#include "rpc/wire/fragment.h"

#include <optional>

namespace zor::rpc {

namespace {

constexpr std::size_t kGrantLen = 44;

// The response of a RESPONSE frame: after the 24-byte header, or after the
// 32-byte one, whichever decodes to exactly the rest of the frame.
std::optional<RpcResponse> decode_response(const Bytes& payload) {
    for (std::size_t offset : {kRpcMetaLen, kRpcFrameHeaderLen}) {
        if (payload.size() < offset) continue;
        auto r = RpcResponse::decode(payload.slice(offset));
        if (r && r->encoded_len() == payload.size() - offset) return std::move(*r);
    }
    return std::nullopt;
}

bool accepts_sender(const PendingCall& call, const InboundRpcFrame& frame) {
    if (call.target != 0 && frame.from != call.target) return false;
    if (const auto* u = std::get_if<UnaryPending>(&call.kind))
        return u->session_generation == 0 || u->session_generation == frame.session;
    return true;
}

const std::string* streaming_header(const RpcResponse& r) {
    for (const auto& h : r.headers)
        if (h.name == kStreamingHeader) return &h.value;
    return nullptr;
}

}  // namespace

bool deliver_stream_reply(PendingCallTable& table, const CallChannelSender<RpcStreamItem>& responses,
                          RpcResponse reply, std::uint64_t call_id, std::shared_ptr<const void> credit) {
    auto push = [&](RpcStreamItem item) {
        const std::uint32_t cost = item.cost();
        return responses.push(std::move(item), cost, credit) != CallPush::Overrun;
    };
    bool ok = true;
    if (reply.status.wire() != 0) {
        ok = push(RpcStreamItem::whole(std::move(reply)));
    } else {
        const std::string* mode = streaming_header(reply);
        if (mode && *mode == "continue") {
            if (push(RpcStreamItem::of_chunk(std::move(reply.body)))) return true;
            ok = false;
        } else {
            if (!reply.body.empty()) ok = push(RpcStreamItem::of_chunk(std::move(reply.body)));
            if (ok) ok = push(RpcStreamItem::end());
        }
    }
    table.remove(call_id);  // the last reply, or an overrun: the call ends here
    return ok;
}

void ReplyRouter::route(const InboundRpcFrame& frame) {
    std::lock_guard lock(mu_);
    const Bytes& p = frame.payload;
    if (p.size() < kRpcMetaLen) return counters_.drop(ReplyDrop::Short);
    const std::uint64_t call_id = load_le<std::uint64_t>(p.data() + 12);
    switch (static_cast<RpcFrameKind>(p.data()[0])) {
        case RpcFrameKind::Response: {
            if (p.size() < kRpcMetaLen + 7) return counters_.drop(ReplyDrop::Short);
            auto response = decode_response(p);
            if (!response) return counters_.drop(ReplyDrop::Undecodable);
            return route_response(call_id, frame, std::move(*response));
        }
        case RpcFrameKind::UploadGrant: return route_grant(call_id, frame);
        default: return counters_.drop(ReplyDrop::OtherKind);
    }
}

void ReplyRouter::route_response(std::uint64_t call_id, const InboundRpcFrame& frame, RpcResponse response) {
    // What to do once the shard lock is released.
    std::optional<ReplyDrop> drop;
    std::optional<CallChannelSender<RpcStreamItem>> stream;
    std::optional<CompletionSender> slot;
    std::optional<RpcResponse> result;
    std::optional<PendingCall> removed;  // dropped after the lock

    table_.entry(call_id, [&](auto& e) {
        if (!e.occupied()) return void(drop = ReplyDrop::NoPendingCall);
        PendingCall& call = e.get();
        if (!accepts_sender(call, frame)) return void(drop = ReplyDrop::WrongSender);
        if (auto* s = std::get_if<ServerStreamPending>(&call.kind)) return void(stream = s->responses);
        if (auto* d = std::get_if<DuplexPending>(&call.kind)) return void(stream = d->responses);
        if (auto* c = std::get_if<ClientStreamPending>(&call.kind)) {
            slot = std::move(c->terminal);
            result = std::move(response);
            removed = e.remove();
            return;
        }
        auto& u = std::get<UnaryPending>(call.kind);
        if (!u.accepts_fragments) {
            result = has_fragment_header(response) ? large_response_failure("unsolicited response fragment")
                                                   : std::move(response);
        } else {
            FragmentStep step = reassemble_fragment(u.reassembly, budget_, std::move(response));
            if (step.kind == FragmentStep::Kind::Pending) return;
            result = step.kind == FragmentStep::Kind::Complete ? std::move(*step.response)
                                                               : large_response_failure(step.error);
        }
        slot = std::move(u.slot);
        removed = e.remove();
    });

    if (drop) return counters_.drop(*drop);
    if (stream) {
        if (!deliver_stream_reply(table_, *stream, std::move(response), call_id, frame.credit)) {
            counters_.drop(ReplyDrop::Overrun);
        } else {
            counters_.delivered.fetch_add(1, std::memory_order_relaxed);
        }
        return;
    }
    if (!result) return;  // a fragment stored; the call waits for the rest
    if (!slot->send(std::move(*result))) return counters_.drop(ReplyDrop::ReaderGone);
    counters_.delivered.fetch_add(1, std::memory_order_relaxed);
}

void ReplyRouter::route_grant(std::uint64_t call_id, const InboundRpcFrame& frame) {
    const Bytes& p = frame.payload;
    if (p.size() != kGrantLen) return counters_.drop(ReplyDrop::BadGrant);
    const std::uint32_t credit = load_be<std::uint32_t>(p.data() + 40);
    if (load_le<std::uint64_t>(p.data() + 32) != call_id || credit == 0) return counters_.drop(ReplyDrop::BadGrant);

    std::optional<ReplyDrop> drop;
    std::optional<CallChannelSender<std::uint32_t>> grants;
    const bool found = table_.with(call_id, [&](PendingCall& call) {
        if (!accepts_sender(call, frame)) return void(drop = ReplyDrop::WrongSender);
        if (auto* c = std::get_if<ClientStreamPending>(&call.kind)) return void(grants = c->grants);
        if (auto* d = std::get_if<DuplexPending>(&call.kind)) return void(grants = d->grants);
        drop = ReplyDrop::GrantForOtherKind;
    });
    if (!found) return counters_.drop(ReplyDrop::NoPendingCall);
    if (drop) return counters_.drop(*drop);
    switch (grants->push(credit, 0)) {
        case CallPush::Delivered: counters_.delivered.fetch_add(1, std::memory_order_relaxed); return;
        case CallPush::Closed: return counters_.drop(ReplyDrop::ReaderGone);
        case CallPush::Overrun:
            table_.remove(call_id);  // closes the call's channels: its reader wakes and fails
            return counters_.drop(ReplyDrop::Overrun);
    }
}

}  // namespace zor::rpc
