#include "rpc/serve/reply_queue.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in the reply sender (a known false positive: both sides are
// awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "channel/name.h"
#include "rpc/serve/service_names.h"
#include "rpc/wire/fragment.h"
#include "wire/channel_key.h"

namespace zor::rpc {

bool is_terminal(const RpcResponse& r) {
    if (r.status != RpcStatus(RpcStatus::Kind::Ok)) return true;
    for (const auto& h : r.headers) {
        if (h.name.size() != kStreamingHeader.size() || h.value != "end") continue;
        bool same = true;
        for (std::size_t i = 0; i < h.name.size() && same; ++i) {
            char c = h.name[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == kStreamingHeader[i];
        }
        if (same) return true;
    }
    return false;
}

std::optional<RpcReplyChannelCache::Entry> RpcReplyChannelCache::lookup(std::string_view service,
                                                                        std::uint64_t origin) {
    {
        std::lock_guard lk(mu_);
        if (const Entry* e = cache_.get(origin)) return *e;
    }
    auto name = channel::ChannelName::make(reply_channel_name(service, origin));
    if (!name) return std::nullopt;
    Entry e;
    e.name = std::string(name->str());
    e.hash = wire::channel_hash(e.name);
    e.routing_word = e.hash | (std::uint64_t{1} << 48);
    std::lock_guard lk(mu_);
    (void)cache_.put(origin, e);
    return e;
}

std::size_t RpcReplyChannelCache::size() const {
    std::lock_guard lk(mu_);
    return cache_.len();
}

void RpcReplyContext::reply(std::uint64_t peer, std::uint64_t context, std::uint64_t caller_origin,
                            std::uint64_t call_id, const RpcResponse& response) const {
    const ReplyRouteKey key{peer, caller_origin, call_id};
    bool fragment = false;
    for (const auto& h : response.headers) fragment |= h.name == kFragmentHeader;
    std::optional<std::uint64_t> route;
    if (fragment) {
        route = peer;
    } else if (auto r = calls_->get(key)) {
        route = r->node;
    } else if (direct_only_ && peer != 0) {
        // The remembered route was evicted (or never made): the peer the
        // request came from is where a direct-only reply can go.
        route = peer;
    }
    auto channel = channels_->lookup(service_, caller_origin);
    if (channel) {
        RpcReplyItem item;
        item.target = route;
        item.channel = std::move(channel->name);
        item.frame = build_response_frame(origin_, call_id, response);
        item.caller = caller_origin;
        item.call_id = call_id;
        item.pinned_epoch = context;
        item.channel_hash = channel->hash;
        item.routing_word = channel->routing_word;
        (void)replies_.try_send(std::move(item));  // full or closed: dropped
    }
    calls_->remove(key);
}

rt::Task<void> run_reply_sender(rt::mpsc::Receiver<RpcReplyItem> replies, std::shared_ptr<ReplyTransport> transport,
                                bool direct_only) {
    for (;;) {
        std::optional<RpcReplyItem> item = co_await replies.recv();
        if (!item) co_return;
        auto sending = send_response(transport, std::move(*item), direct_only);
        (void)co_await std::move(sending);
    }
}

}  // namespace zor::rpc
