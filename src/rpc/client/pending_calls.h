// The pending-call table: every call this node has in flight, by call id,
// shared by the call paths and the reply router on the receive path.
//
// An entry names the target (replies are accepted only from it) and holds
// the sending ends through which replies reach the call, by kind:
//   Unary (1)         the target session's generation at dispatch, the
//                     completion slot (one RpcResponse at most) and the
//                     reassembly of a fragmented response
//   ServerStream (2)  the response channel
//   ClientStream (3)  the grant channel and the terminal one-shot
//   Duplex (4)        the response channel and the grant channel
// Dropping an entry drops its senders, which closes each channel whose last
// sender it held: a reader waiting on it wakes and sees the end.
//
// Whoever removes an entry first (the reply router on completion, a local
// cancel, the abandoned-entry sweep, a registration under the same id) acts
// on it; the others find nothing. Deliveries never wait.
#pragma once

#include "base/sharded_map.h"
#include "rpc/client/call_channel.h"
#include "rpc/client/reassembly.h"
#include "rpc/wire/message.h"
#include "rt/mpsc.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

namespace zor::rpc {

// One item of a streaming call's response channel.
struct RpcStreamItem {
    // Lost: the call's target was declared failed; nothing more will come.
    enum class Kind : std::uint8_t { Chunk, End, Response, Lost };
    Kind kind = Kind::End;
    Bytes chunk;                          // Chunk
    std::optional<RpcResponse> response;  // Response: a whole (terminal) response

    static RpcStreamItem of_chunk(Bytes b) { return {Kind::Chunk, std::move(b), std::nullopt}; }
    static RpcStreamItem end() { return {Kind::End, {}, std::nullopt}; }
    static RpcStreamItem whole(RpcResponse r) { return {Kind::Response, {}, std::move(r)}; }
    static RpcStreamItem lost() { return {Kind::Lost, {}, std::nullopt}; }
    // What the item counts against its call's byte bound.
    std::uint32_t cost() const;
};

// A unary call's completion slot: at most one response; it closes without
// one when the entry is dropped. A channel rather than a one-shot so that
// the waiting call can select on it.
using CompletionSender = rt::mpsc::UnboundedSender<RpcResponse>;
using CompletionReceiver = rt::mpsc::Receiver<RpcResponse>;

struct UnaryPending {
    std::uint64_t session_generation = 0;  // the session a reply must arrive on; 0: any
    CompletionSender slot;
    bool accepts_fragments = true;  // every unary REQUEST sent here carries 0x0040
    ReassemblySlot reassembly;
};
struct ServerStreamPending {
    CallChannelSender<RpcStreamItem> responses;
};
struct ClientStreamPending {
    CallChannelSender<std::uint32_t> grants;
    CompletionSender terminal;  // the one terminal response
};
struct DuplexPending {
    CallChannelSender<RpcStreamItem> responses;
    CallChannelSender<std::uint32_t> grants;
};

struct PendingCall {
    std::uint64_t target = 0;
    std::variant<UnaryPending, ServerStreamPending, ClientStreamPending, DuplexPending> kind;

    // The kind's tag: 1 unary, 2 server stream, 3 client stream, 4 duplex.
    std::uint8_t tag() const { return static_cast<std::uint8_t>(kind.index() + 1); }
};

// The reply a streaming reader takes when its call was cancelled here:
// status 5, the one header "zrpc-local-cancel" = "1", the body "call
// cancelled by caller" (shared from constant storage).
RpcResponse local_cancel_reply();
// Whether a response is that reply (by its header).
bool is_local_cancel_reply(const RpcResponse& r);

class PendingCallTable {
public:
    // Abandoned unary entries looked at per registration, at most.
    static constexpr std::size_t kSweepBudget = 64;

    PendingCallTable();

    // Registers a unary call and returns the receiving end of its completion
    // slot. Looks at up to 64 entries first and removes the unary ones whose
    // caller stopped waiting (receiver gone); replaces (and drops) an entry
    // already under `call_id`, whose waiter then sees its slot closed.
    CompletionReceiver register_unary(std::uint64_t call_id, std::uint64_t target,
                                                      std::uint64_t session_generation);
    // Places an entry; returns the one it replaced, for the caller to drop.
    std::optional<PendingCall> insert(std::uint64_t call_id, PendingCall entry);
    std::optional<PendingCall> remove(std::uint64_t call_id);
    // Runs f(PendingCall&) under the entry's shard lock when present; f must
    // not wait nor touch the table.
    template <class F>
    auto with(std::uint64_t call_id, F&& f) {
        return map_.write(call_id, std::forward<F>(f));
    }
    // f(Entry&) under the id's shard lock, present or not (ShardedMap's
    // entry handle: occupied, get, remove).
    template <class F>
    decltype(auto) entry(std::uint64_t call_id, F&& f) {
        return map_.entry(call_id, std::forward<F>(f));
    }
    bool contains(std::uint64_t call_id) const { return map_.contains(call_id); }
    std::size_t size() const { return map_.len(); }

    // The local cancel: removes the entry and ends its call here. A unary
    // waiter sees its slot closed; a streaming reader receives the
    // local-cancel reply (unless it is gone) and then the end of its
    // channels. False when there was no entry.
    bool cancel_locally(std::uint64_t call_id);

    // The calls waiting on `target`, which the failure detector declared
    // failed: each entry is removed and its call fails here. A unary waiter
    // and a client-streaming finish see their slot closed; a streaming
    // reader receives Lost (its stream fails, never ends cleanly); upload
    // credit waits end with the grant channel. Returns how many calls.
    std::size_t fail_target(std::uint64_t target);

private:
    ShardedMap<std::uint64_t, PendingCall> map_;
    std::atomic<std::size_t> sweep_start_{0};
};

}  // namespace zor::rpc
