// The large-response sender: a unary response too large for one packet
// (8,073 to 1,048,576 encoded bytes) goes to the caller as fragments, one
// send at a time, over the session the request arrived on, under a
// transfer deadline of at most 30 s, while the call's cancellation and the
// caller's session are watched: the transfer is woken by the session's end
// itself (its replacement or eviction, or the node's shutdown), so it stops
// as soon as the node lets the session go, never a polling period later.
//
// A node runs at most eight transfers at once (`kLargeResponseSlots`
// permits shared by every service; taken without waiting, so a ninth fails
// at once with Overloaded). A transfer that cannot finish tells the caller
// with one failure reply pinned to the session, given 50 ms; a cancelled
// call, a vanished or replaced session, a node shutting down or an invalid
// reply channel name end it without a word. Fragments leave only through
// this sender, never through a droppable reply queue.
#pragma once

#include "rpc/server/gate.h"
#include "rpc/server/unary_intake.h"
#include "rpc/wire/message.h"
#include "rt/sync.h"
#include "rt/task.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zor::rpc {

inline constexpr std::size_t kLargeResponseSlots = 8;
inline constexpr std::string_view kSenderCapacityText = "sender capacity exhausted; no fragments sent";
inline constexpr std::string_view kTransferDeadlineText = "transfer deadline exhausted";
inline constexpr std::string_view kFragmentSendFailedText = "fragment send failed";

// One response to transfer, with the call's routing data.
struct LargeResponseJob {
    RpcResponse response;
    std::shared_ptr<RpcCallContext> context;
    std::uint64_t target = 0;         // node id of the peer that sent the request
    std::uint64_t session = 0;        // the session the request arrived on
    std::uint64_t caller_origin = 0;  // as written in the caller's reply channel name
    std::uint64_t call_id = 0;
    std::uint64_t deadline_ns = 0;  // the request's, nanoseconds since 1970; 0: none
};

// Where every frame of one transfer goes, formed once per transfer.
struct TransferRoute {
    std::uint64_t target = 0;
    std::uint64_t session = 0;       // frames go out only on a session of this identity
    std::uint64_t channel_hash = 0;  // of the caller's reply channel
    std::uint64_t routing_word = 0;  // the channel hash with bit 48 set
    std::uint64_t caller_origin = 0;
    std::uint64_t call_id = 0;
};

// What a transfer needs of the node.
class LargeResponseLink {
public:
    virtual ~LargeResponseLink() = default;
    virtual bool shutting_down() const = 0;
    // True while `target`'s session has identity `session` and is open.
    virtual bool session_current(std::uint64_t target, std::uint64_t session) const = 0;
    // Ends once session_current(target, session) is false or the node shuts
    // down; woken by the session leaving the node, not by a timer.
    virtual rt::Task<void> session_ended(std::uint64_t target, std::uint64_t session) const = 0;
    // The origin hash this node writes into its frames.
    virtual std::uint64_t local_origin() const = 0;
    // Sends a fragment frame (24-byte event header, then the encoded
    // response; the send path inserts the channel-hash word) directly on the
    // pinned session. False on any failure.
    virtual rt::Task<bool> send_fragment(TransferRoute route, Bytes frame) = 0;
    // Sends a complete failure frame (header, hash word, encoded response)
    // on the pinned session; its result is not looked at.
    virtual rt::Task<void> send_failure(TransferRoute route, Bytes frame) = 0;
};

struct LargeResponseTimings {
    std::chrono::nanoseconds transfer_cap = std::chrono::seconds(30);
    std::chrono::nanoseconds failure_reply_bound = std::chrono::milliseconds(50);
};

// The sender of one service. Copies share the node's slots.
class LargeResponseSender {
public:
    // `routes` (may be null): the service's reply routes; a transfer's call
    // leaves it before anything is sent.
    LargeResponseSender(std::string service, std::shared_ptr<LargeResponseLink> link,
                        std::shared_ptr<rt::Semaphore> slots, std::shared_ptr<ReplyRouteCache> routes = nullptr,
                        LargeResponseTimings timings = {})
        : service_(std::move(service)), link_(std::move(link)), slots_(std::move(slots)), routes_(std::move(routes)),
          timings_(timings) {}

    // The transfer of one response; awaited on the call's task. Dropping it
    // at any point releases what it holds, its slot included.
    rt::Task<void> transfer(LargeResponseJob job) const;

private:
    std::string service_;
    std::shared_ptr<LargeResponseLink> link_;
    std::shared_ptr<rt::Semaphore> slots_;
    std::shared_ptr<ReplyRouteCache> routes_;
    LargeResponseTimings timings_;
};

}  // namespace zor::rpc
