// A served service's replies: the reply function frames each response and
// hands it on without waiting, the reply sender task sends what was queued.
// Replies to one stream of one caller's session leave one at a time in the
// order they were handed on; a reply waiting for its stream's credit holds
// up only the replies behind it on that stream, never those of other
// callers.
//
// A reply that finds nothing queued ahead of it starts on the thread that
// made it: the send to an idle lane begins at once (and, when the stream
// has credit, is in the kernel before the reply function returns), one for
// a busy lane waits behind that lane's send. Otherwise, or when the thread
// is not one of the runtime's, it goes through the queue (a full or closed
// queue drops it).
//
// Where a reply goes: a fragment to the peer its request came from; else
// the reply route remembered for the call when its request was admitted;
// else, for a service that answers only directly, the peer the request came
// from (a remembered route may have been evicted: the reply is not lost);
// else the caller's node found by its origin, or the caller's reply channel.
#pragma once

#include "rpc/server/call_scope.h"
#include "rpc/server/gate.h"
#include "rpc/server/reply.h"
#include "rt/mpsc.h"
#include "rt/sync.h"
#include "rt/task.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zor::rpc {

inline constexpr std::size_t kReplyQueueCapacity = 1024;
inline constexpr std::size_t kReplyCacheCapacity = 4096;

using RpcReplyItem = ReplyJob;

// True for a non-Ok response, or one with ("zrpc-streaming", "end") (name
// ASCII case ignored, value exact).
bool is_terminal(const RpcResponse& r);

// Caller origin -> the validated reply channel name, its hash and routing
// word; least recently used evicted.
class RpcReplyChannelCache {
public:
    struct Entry {
        std::string name;
        std::uint64_t hash = 0;
        std::uint64_t routing_word = 0;
    };
    explicit RpcReplyChannelCache(std::size_t capacity) : cache_(capacity) {}
    // The entry for `origin`, made and remembered on a miss; nullopt when the
    // reply channel name is not a valid channel name.
    std::optional<Entry> lookup(std::string_view service, std::uint64_t origin);
    std::size_t size() const;

private:
    struct Hash {
        std::size_t operator()(std::uint64_t v) const noexcept { return std::hash<std::uint64_t>{}(v); }
    };
    mutable std::mutex mu_;
    LruCache<std::uint64_t, Entry, Hash> cache_;
};

// The lanes a service's replies leave by (one per target and routing
// word), shared by its reply function and its reply sender. Lane tasks run
// in `senders` (the node's reply-sender scope).
class ReplyLanes;
std::shared_ptr<ReplyLanes> make_reply_lanes(std::shared_ptr<ReplyTransport> transport, bool direct_only,
                                             CallScope senders);

// Hands `item` to its lane when nothing waits in `queue` ahead of it and
// the calling thread may start a send; else queues it (a full or closed
// queue drops it). Never waits.
void submit_reply(ReplyLanes& lanes, const rt::mpsc::Sender<RpcReplyItem>& queue, RpcReplyItem item);

class RpcReplyContext {
public:
    // `lanes` empty: every reply goes through the queue.
    RpcReplyContext(std::string service, std::shared_ptr<ReplyRouteCache> calls,
                    std::shared_ptr<RpcReplyChannelCache> channels, rt::mpsc::Sender<RpcReplyItem> replies,
                    std::uint64_t origin, bool direct_only, std::shared_ptr<ReplyLanes> lanes = nullptr)
        : service_(std::move(service)), calls_(std::move(calls)), channels_(std::move(channels)),
          replies_(std::move(replies)), origin_(origin), direct_only_(direct_only), lanes_(std::move(lanes)) {}

    // Frames and queues one response to a call; never waits, never fails.
    // `context` is the session the request arrived on.
    void reply(std::uint64_t peer, std::uint64_t context, std::uint64_t caller_origin, std::uint64_t call_id,
               const RpcResponse& response) const;
    // The refusal of a REQUEST under the key of a call still running: sent
    // like `reply`, but the call's remembered reply route stays, since the
    // running call's own reply still needs it (and its session pin).
    void refuse_duplicate(std::uint64_t peer, std::uint64_t caller_origin, std::uint64_t call_id,
                          const RpcResponse& response) const;

private:
    void send(std::uint64_t peer, std::uint64_t context, std::uint64_t caller_origin, std::uint64_t call_id,
              const RpcResponse& response, bool release_route) const;

    std::string service_;
    std::shared_ptr<ReplyRouteCache> calls_;
    std::shared_ptr<RpcReplyChannelCache> channels_;
    rt::mpsc::Sender<RpcReplyItem> replies_;
    std::uint64_t origin_ = 0;
    bool direct_only_ = false;
    std::shared_ptr<ReplyLanes> lanes_;
};

// Sends every queued reply with `send_response` until the queue is closed
// and empty and every send has ended; a failed send loses that reply only.
// Each (target, routing word) lane sends in order from a task of its own
// while it has replies; at most kReplyQueueCapacity replies wait in lanes
// behind a send before the sender stops taking from the queue. Once `stop`
// is cancelled (the node's shutdown, after its served calls ended) the
// queue closes and the lanes take nothing more: the replies in the queue
// are the last sent. With `lanes`, the sender shares the reply function's
// lanes (and waits for the sends it started); without, it makes its own.
rt::Task<void> run_reply_sender(rt::mpsc::Receiver<RpcReplyItem> replies, std::shared_ptr<ReplyTransport> transport,
                                bool direct_only, rt::CancellationToken stop = {},
                                std::shared_ptr<ReplyLanes> lanes = nullptr);

}  // namespace zor::rpc
