#include "rpc/serve/reply_queue.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in the reply sender (a known false positive: both sides are
// awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "channel/name.h"
#include "rpc/serve/service_names.h"
#include "rpc/wire/fragment.h"
#include "rt/join.h"
#include "rt/select.h"
#include "rt/sync.h"
#include "wire/channel_key.h"

#include <deque>
#include <unordered_map>
#include <vector>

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
    send(peer, context, caller_origin, call_id, response, true);
}

void RpcReplyContext::refuse_duplicate(std::uint64_t peer, std::uint64_t caller_origin, std::uint64_t call_id,
                                       const RpcResponse& response) const {
    send(peer, 0, caller_origin, call_id, response, false);
}

void RpcReplyContext::send(std::uint64_t peer, std::uint64_t context, std::uint64_t caller_origin,
                           std::uint64_t call_id, const RpcResponse& response, bool release_route) const {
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
    if (release_route) calls_->remove(key);
}

namespace {

// Replies in one lane go to one stream of one session (or are published on
// one reply channel): they share that stream's credit and its order, so
// they leave one at a time in queue order. Lanes wait on nobody else's
// credit.
struct ReplyLaneKey {
    std::uint64_t target = 0;  // 0: published on the reply channel
    std::uint64_t routing_word = 0;
    bool operator==(const ReplyLaneKey&) const = default;
};
struct ReplyLaneKeyHash {
    std::size_t operator()(const ReplyLaneKey& k) const noexcept {
        return std::hash<std::uint64_t>{}(k.target * 0x9e3779b97f4a7c15ull ^ k.routing_word);
    }
};

// The lanes with a send in progress, each with the replies queued behind
// that send. A lane is in `busy` exactly while its task runs.
struct ReplyLanes {
    std::mutex mu;
    std::unordered_map<ReplyLaneKey, std::deque<RpcReplyItem>, ReplyLaneKeyHash> busy;  // guarded by mu
    std::size_t held = 0;  // replies queued behind a send, every lane; guarded by mu
    rt::Notify changed;    // a lane took its next reply or went idle
};

ReplyLaneKey lane_of(const RpcReplyItem& item) { return ReplyLaneKey{item.target.value_or(0), item.routing_word}; }

// Sends `item`, then the replies queued behind it in its lane, until the
// lane is empty; the lane then leaves `busy`.
rt::Task<void> run_reply_lane(std::shared_ptr<ReplyLanes> lanes, std::shared_ptr<ReplyTransport> transport,
                              bool direct_only, ReplyLaneKey key, RpcReplyItem item) {
    for (;;) {
        auto sending = send_response(transport, std::move(item), direct_only);
        (void)co_await std::move(sending);  // a failed send loses that reply only
        bool idle = false;
        {
            std::lock_guard lk(lanes->mu);
            auto it = lanes->busy.find(key);
            if (it == lanes->busy.end() || it->second.empty()) {
                if (it != lanes->busy.end()) lanes->busy.erase(it);
                idle = true;
            } else {
                item = std::move(it->second.front());
                it->second.pop_front();
                --lanes->held;
            }
        }
        lanes->changed.notify_waiters();
        if (idle) co_return;
    }
}

}  // namespace

rt::Task<void> run_reply_sender(rt::mpsc::Receiver<RpcReplyItem> replies, std::shared_ptr<ReplyTransport> transport,
                                bool direct_only, rt::CancellationToken stop) {
    auto lanes = std::make_shared<ReplyLanes>();
    std::vector<rt::ScopedTask<void>> running;  // aborted with this task
    // Hands one reply to its lane: queued behind the lane's send in
    // progress, or the first of a new lane's task.
    auto dispatch = [&](RpcReplyItem item) {
        const ReplyLaneKey key = lane_of(item);
        bool start = false;
        {
            std::lock_guard lk(lanes->mu);
            auto [it, fresh] = lanes->busy.try_emplace(key);
            if (fresh) {
                start = true;
            } else {
                it->second.push_back(std::move(item));
                ++lanes->held;
            }
        }
        if (start) {
            std::erase_if(running, [](const rt::ScopedTask<void>& t) { return t.is_finished(); });
            running.emplace_back(rt::spawn(run_reply_lane(lanes, transport, direct_only, key, std::move(item))));
        }
    };
    for (;;) {
        // At most a queue's worth of replies waits behind sends in progress;
        // past that the queue itself fills and the reply function drops.
        for (;;) {
            const auto ticket = lanes->changed.ticket();
            {
                std::lock_guard lk(lanes->mu);
                if (lanes->held < kReplyQueueCapacity) break;
            }
            co_await lanes->changed.notified(ticket);
        }
        // A queued reply is taken before the stop is seen.
        auto got = co_await rt::select<rt::Order::Biased>(rt::on_recv(replies), rt::on_cancelled(stop));
        if (got.index() == 1) {
            // Stopped: what is queued now is the last to go; nothing more is taken.
            replies.close();
            while (auto left = replies.try_recv()) dispatch(std::move(*left));
            break;
        }
        auto& item = std::get<0>(got);
        if (!item) break;
        dispatch(std::move(*item));
    }
    // The queue closed: every lane finishes what it holds.
    for (const auto& lane : running) {
        auto finished = lane.join();
        (void)co_await std::move(finished);
    }
}

}  // namespace zor::rpc
