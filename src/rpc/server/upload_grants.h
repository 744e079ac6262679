// Upload credit for client-streaming and duplex calls that asked for a
// request window. The handler's request stream asks for one credit per item
// it takes; the service's one batcher task adds up whatever requests are
// queued when it wakes, per (reply target, caller, call), and sends one
// UPLOAD_GRANT per call, so a burst of taken items costs one frame.
//
// The UPLOAD_GRANT as sent (before the publisher inserts the channel-hash
// word): the 24-byte event header (kind 22, this node's origin, the call id),
// the call id again (u64 little-endian) and the credit (u32 big-endian):
// 36 bytes, 44 on the wire.
#pragma once

#include "base/bytes.h"
#include "rpc/server/reply.h"
#include "rt/mpsc.h"
#include "rt/task.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zor::rpc {

struct UploadGrantRequest {
    std::uint64_t reply_target = 0;  // the caller's node id; 0: not known
    std::uint64_t caller_origin = 0;
    std::uint64_t call_id = 0;
    std::uint32_t credits = 0;
};

// The 36-byte frame.
Bytes build_upload_grant_frame(std::uint64_t local_origin, std::uint64_t call_id, std::uint32_t credits);

// Requests summed per (reply target, caller origin, call id), saturating at
// 2^32 - 1, in order of first appearance.
std::vector<UploadGrantRequest> coalesce_upload_grants(const std::vector<UploadGrantRequest>& batch);

// The calls' side of the batcher: queuing never waits and never fails
// visibly (once the batcher is gone, requests are dropped). Copies share
// the queue; the batcher ends once every copy is gone and the queue drained.
class UploadGrantHook {
public:
    UploadGrantHook() = default;
    explicit UploadGrantHook(rt::mpsc::UnboundedSender<UploadGrantRequest> tx) : tx_(std::move(tx)) {}
    void request(UploadGrantRequest r) const {
        if (tx_) (void)tx_->send(r);
    }
    explicit operator bool() const { return tx_.has_value(); }

private:
    std::optional<rt::mpsc::UnboundedSender<UploadGrantRequest>> tx_;
};

// The batcher's loop: a batch is the first request and every one already
// queued; its grants are sent one at a time, each directly only when its
// reply target is known, else through the publisher; a failed grant is
// neither retried nor reported. Entries whose reply channel name is not
// valid are skipped.
rt::Task<void> run_upload_grant_batcher(rt::mpsc::Receiver<UploadGrantRequest> queue,
                                        std::shared_ptr<ReplyTransport> transport, std::string service,
                                        std::uint64_t local_origin);

// Spawns the batcher on the current runtime (detached) and returns its hook.
UploadGrantHook spawn_upload_grant_batcher(std::shared_ptr<ReplyTransport> transport, std::string service,
                                           std::uint64_t local_origin);

}  // namespace zor::rpc
