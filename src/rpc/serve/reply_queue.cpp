#include "rpc/serve/reply_queue.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in the reply sender (a known false positive: both sides are
// awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "channel/name.h"
#include "rpc/serve/service_names.h"
#include "rpc/wire/fragment.h"
#include "rt/join.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "rt/sync.h"
#include "wire/channel_key.h"

#include <deque>
#include <unordered_map>
#include <utility>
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
        if (lanes_) {
            submit_reply(*lanes_, replies_, std::move(item));
        } else {
            (void)replies_.try_send(std::move(item));  // full or closed: dropped
        }
    }
    if (release_route) calls_->remove(key);
}

namespace {

// Replies in one lane go to one stream of one session (or are published on
// one reply channel): they share that stream's credit and its order, so
// they leave one at a time in the order they were handed on. Lanes wait on
// nobody else's credit.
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

ReplyLaneKey lane_of(const RpcReplyItem& item) { return ReplyLaneKey{item.target.value_or(0), item.routing_word}; }

}  // namespace

// The lanes with a send in progress, each with the replies waiting behind
// that send. A lane is in `busy_` exactly while its task runs (or, for a
// task its scope refused, until the refused task is dropped).
class ReplyLanes {
public:
    ReplyLanes(std::shared_ptr<ReplyTransport> transport, bool direct_only, CallScope senders)
        : transport_(std::move(transport)), direct_only_(direct_only), senders_(std::move(senders)) {}

    // The reply sender's hand-over of a reply it took from the queue.
    void dispatch_taken(RpcReplyItem item) {
        std::unique_lock lk(mu_);
        if (queued_ > 0) --queued_;
        const ReplyLaneKey key = lane_of(item);
        if (auto it = busy_.find(key); it != busy_.end()) {
            it->second.push_back(std::move(item));
            ++held_;
            return;
        }
        start(key, std::move(item), lk);
    }

    // The reply function's hand-over: see submit_reply.
    void submit(const rt::mpsc::Sender<RpcReplyItem>& queue, RpcReplyItem item) {
        std::unique_lock lk(mu_);
        if (!closed_ && queued_ == 0) {
            const ReplyLaneKey key = lane_of(item);
            if (auto it = busy_.find(key); it != busy_.end()) {
                if (held_ < kReplyQueueCapacity) {
                    it->second.push_back(std::move(item));
                    ++held_;
                    return;
                }
            } else if (rt::in_runtime_context()) {
                // The lane's task runs on this thread until its first wait.
                start(key, std::move(item), lk);
                return;
            }
        }
        // Behind what the queue holds, in order; a full or closed queue drops it.
        if (queue.try_send(std::move(item))) ++queued_;
    }

    // Replies waiting behind sends in progress, every lane.
    std::size_t held() {
        std::lock_guard lk(mu_);
        return held_;
    }
    bool idle() {
        std::lock_guard lk(mu_);
        return busy_.empty();
    }
    const rt::Notify& changed() const { return changed_; }

    // The reply sender stops: nothing more is started by the reply function.
    void close() {
        std::lock_guard lk(mu_);
        closed_ = true;
    }
    // The reply sender was aborted: its lanes end with it.
    void abort_all() {
        std::vector<rt::JoinHandle<void>> lanes;
        {
            std::lock_guard lk(mu_);
            closed_ = true;
            aborted_ = true;
            lanes = std::move(running_);
        }
        for (const auto& l : lanes) l.abort();
    }

private:
    // Ends a lane whose task ended without emptying it (aborted, or refused
    // by its scope before it ran): what waits in it is lost with it.
    struct LaneEnd {
        std::shared_ptr<ReplyLanes> lanes;
        ReplyLaneKey key;
        bool emptied = false;
        LaneEnd(std::shared_ptr<ReplyLanes> l, ReplyLaneKey k) : lanes(std::move(l)), key(k) {}
        LaneEnd(LaneEnd&& o) noexcept : lanes(std::move(o.lanes)), key(o.key), emptied(std::exchange(o.emptied, true)) {}
        LaneEnd(const LaneEnd&) = delete;
        LaneEnd& operator=(const LaneEnd&) = delete;
        LaneEnd& operator=(LaneEnd&&) = delete;
        ~LaneEnd() {
            if (emptied || !lanes) return;
            {
                std::lock_guard lk(lanes->mu_);
                if (auto it = lanes->busy_.find(key); it != lanes->busy_.end()) {
                    lanes->held_ -= it->second.size();
                    lanes->busy_.erase(it);
                }
            }
            lanes->changed_.notify_waiters();
        }
    };

    // Starts the lane `key` with `item` (after `lk` is let go: the task's
    // first steps may run on this thread).
    void start(ReplyLaneKey key, RpcReplyItem item, std::unique_lock<std::mutex>& lk) {
        busy_.try_emplace(key);
        lk.unlock();
        auto handle = senders_.spawn(run_lane(LaneEnd(self_.lock(), key), std::move(item)));
        lk.lock();
        if (aborted_) {
            handle.abort();
            return;
        }
        std::erase_if(running_, [](const rt::JoinHandle<void>& t) { return t.is_finished(); });
        if (!handle.is_finished()) running_.push_back(std::move(handle));
    }

    // Sends `item`, then the replies queued behind it in its lane, until the
    // lane is empty; the lane then leaves `busy_`.
    static rt::Task<void> run_lane(LaneEnd end, RpcReplyItem item) {
        ReplyLanes& self = *end.lanes;
        for (;;) {
            auto sending = send_response(self.transport_, std::move(item), self.direct_only_);
            (void)co_await std::move(sending);  // a failed send loses that reply only
            bool idle = false;
            {
                std::lock_guard lk(self.mu_);
                auto it = self.busy_.find(end.key);
                if (it == self.busy_.end() || it->second.empty()) {
                    if (it != self.busy_.end()) self.busy_.erase(it);
                    idle = true;
                    end.emptied = true;
                } else {
                    item = std::move(it->second.front());
                    it->second.pop_front();
                    --self.held_;
                }
            }
            self.changed_.notify_waiters();
            if (idle) co_return;
        }
    }

    friend std::shared_ptr<ReplyLanes> make_reply_lanes(std::shared_ptr<ReplyTransport>, bool, CallScope);

    const std::shared_ptr<ReplyTransport> transport_;
    const bool direct_only_;
    const CallScope senders_;
    std::weak_ptr<ReplyLanes> self_;
    std::mutex mu_;
    std::unordered_map<ReplyLaneKey, std::deque<RpcReplyItem>, ReplyLaneKeyHash> busy_;  // guarded by mu_
    std::size_t held_ = 0;    // replies queued behind a send, every lane; guarded by mu_
    std::size_t queued_ = 0;  // replies in the queue the sender has not taken yet; guarded by mu_
    bool closed_ = false;     // guarded by mu_
    bool aborted_ = false;    // guarded by mu_
    std::vector<rt::JoinHandle<void>> running_;  // lane tasks not seen finished; guarded by mu_
    rt::Notify changed_;  // a lane took its next reply or went idle
};

std::shared_ptr<ReplyLanes> make_reply_lanes(std::shared_ptr<ReplyTransport> transport, bool direct_only,
                                             CallScope senders) {
    auto lanes = std::make_shared<ReplyLanes>(std::move(transport), direct_only, std::move(senders));
    lanes->self_ = lanes;
    return lanes;
}

void submit_reply(ReplyLanes& lanes, const rt::mpsc::Sender<RpcReplyItem>& queue, RpcReplyItem item) {
    lanes.submit(queue, std::move(item));
}

rt::Task<void> run_reply_sender(rt::mpsc::Receiver<RpcReplyItem> replies, std::shared_ptr<ReplyTransport> transport,
                                bool direct_only, rt::CancellationToken stop, std::shared_ptr<ReplyLanes> lanes) {
    // Without shared lanes the sender's own run on its runtime, like the
    // sender itself.
    if (!lanes) lanes = make_reply_lanes(std::move(transport), direct_only, CallScope());
    // However this task ends (aborted included), the lanes end with it.
    struct AbortOnExit {
        ReplyLanes& l;
        ~AbortOnExit() { l.abort_all(); }
    } abort_lanes{*lanes};
    for (;;) {
        // At most a queue's worth of replies waits behind sends in progress;
        // past that the queue itself fills and the reply function drops.
        for (;;) {
            const auto ticket = lanes->changed().ticket();
            if (lanes->held() < kReplyQueueCapacity) break;
            co_await lanes->changed().notified(ticket);
        }
        // A queued reply is taken before the stop is seen.
        auto got = co_await rt::select<rt::Order::Biased>(rt::on_recv(replies), rt::on_cancelled(stop));
        if (got.index() == 1) {
            // Stopped: what is queued now is the last to go; nothing more is taken.
            replies.close();
            while (auto left = replies.try_recv()) lanes->dispatch_taken(std::move(*left));
            break;
        }
        auto& item = std::get<0>(got);
        if (!item) break;
        lanes->dispatch_taken(std::move(*item));
    }
    // The queue closed: every lane finishes what it holds.
    lanes->close();
    for (;;) {
        const auto ticket = lanes->changed().ticket();
        if (lanes->idle()) break;
        co_await lanes->changed().notified(ticket);
    }
}

}  // namespace zor::rpc
