// The caller's reply router: every frame that arrives on one of this node's
// reply channels passes through route_rpc_reply.
//
// RESPONSE (17): the call id at 12 names the pending call; the response
// follows the 24-byte header, or the 32-byte one with the channel word (the
// layout whose decoding spans the rest of the frame). A reply is taken only
// from the call's target (any node when the target is 0) and, for a unary
// call that recorded one, on the session of its dispatch. Unary calls
// reassemble fragments; server-streaming and duplex calls feed their
// response channel (deliver_stream_reply); a client-streaming call's
// terminal response goes to its one-shot.
// UPLOAD_GRANT (22): exactly 44 bytes, the call id repeated at 32, a
// non-zero big-endian u32 credit at 40; goes to the grant channel of a
// client-streaming or duplex call.
// Everything else, and every frame naming no pending call, is dropped and
// counted by reason.
#pragma once

#include "rpc/client/pending_calls.h"
#include "rpc/client/reassembly.h"
#include "rpc/wire/frame.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zor::rpc {

enum class ReplyDrop : std::uint8_t {
    Short = 0,           // under 24 bytes, or no body where the kind needs one
    OtherKind,           // neither RESPONSE nor UPLOAD_GRANT
    Undecodable,         // a RESPONSE whose response does not decode
    NoPendingCall,       // the call ended or never existed
    WrongSender,         // another node than the call's target, or another session
    BadGrant,            // a grant of the wrong length, call id or a zero credit
    GrantForOtherKind,   // a grant for a call that takes none
    ReaderGone,          // the call's reader had already let go
    Overrun,             // the call's channel bound was passed (the call fails)
    kCount,
};

struct ReplyRouterCounters {
    std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(ReplyDrop::kCount)> drops{};
    std::atomic<std::uint64_t> delivered{0};

    void drop(ReplyDrop why) { drops[static_cast<std::size_t>(why)].fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t dropped(ReplyDrop why) const {
        return drops[static_cast<std::size_t>(why)].load(std::memory_order_relaxed);
    }
};

// Feeds one reply of a server-streaming or duplex call into its response
// channel: a non-success reply goes whole and ends the call; a success with
// the first "zrpc-streaming" header exactly "continue" is one chunk (also an
// empty one); any other success is the last reply: its body as a chunk when
// not empty, then the end mark, and the call ends. Returns false when the
// call's channel bound was passed; the call's entry is then removed too.
// `credit` is the carrying packet's (kept with the items while the reader
// is far behind).
bool deliver_stream_reply(PendingCallTable& table, const CallChannelSender<RpcStreamItem>& responses,
                          RpcResponse reply, std::uint64_t call_id, std::shared_ptr<const void> credit = nullptr);

// One caller's router: its replies are routed one at a time.
class ReplyRouter {
public:
    explicit ReplyRouter(PendingCallTable& table)
        : table_(table), budget_(std::make_shared<ReassemblyBudget>()) {}

    void route(const InboundRpcFrame& frame);

    const ReplyRouterCounters& counters() const { return counters_; }
    const ReassemblyBudget& budget() const { return *budget_; }

private:
    void route_response(std::uint64_t call_id, const InboundRpcFrame& frame, RpcResponse response);
    void route_grant(std::uint64_t call_id, const InboundRpcFrame& frame);

    PendingCallTable& table_;
    std::shared_ptr<ReassemblyBudget> budget_;
    ReplyRouterCounters counters_;
    std::mutex mu_;
};

}  // namespace zor::rpc
