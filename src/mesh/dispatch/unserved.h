// Requests for zrpc services nobody serves here: taken out of an inbound
// data packet's events before delivery and handed, each with one permit of
// the node's unserved-reply limit, to the hook the rpc layer installed,
// which answers the caller "no zrpc service {} is served on this node" at
// once instead of leaving it to its deadline.
//
// Only a well-formed REQUEST (name length 1..len-33, UTF-8, a valid
// "{name}.requests" channel whose hash the frame carries) for a channel
// without a local handler, from a named and unthrottled sender, with a
// permit free, is taken; every other event stays, in order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "rt/sync.h"

namespace zor::mesh {

class ChannelHandlerIndex;

struct UnservedRequest {
    std::string service;
    std::uint64_t call_id = 0;
    std::uint64_t sender = 0;  // node id
    std::uint64_t origin = 0;  // the packet's origin hash
    rt::SemaphorePermit permit;  // released when the answer is done
};

using UnservedReplyHook = std::function<void(UnservedRequest)>;

// The events left for delivery (the input itself when no event is a REQUEST).
std::vector<Bytes> answer_unserved_requests(std::vector<Bytes> events, const ChannelHandlerIndex& index,
                                            std::uint64_t sender, std::uint64_t origin, bool sender_throttled,
                                            const rt::Semaphore& permits, const UnservedReplyHook& hook);

}  // namespace zor::mesh
