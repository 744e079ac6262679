// The requesting side of channel membership: a Subscribe or Unsubscribe
// sent to the channel's publisher, repeated with the same nonce and bytes
// when an attempt's wait runs out, until the publisher's Ack comes.
//
// Timing: `ack_timeout` is the whole wait, shared evenly (rounded down to
// the nanosecond) by `attempts` sends (0 counts as 1); no back-off, each
// send follows the previous deadline at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "bus/adapter.h"
#include "channel/name.h"
#include "mesh/channels.h"
#include "mesh/send/send_context.h"
#include "rt/task.h"

namespace zor::mesh {

class MeshNode;

inline constexpr std::string_view kMembershipRejectedPrefix = "membership request rejected: ";

struct MembershipRequestContext {
    SendContext send;
    std::shared_ptr<PendingMembershipAcks> pending;
    Duration ack_timeout = Duration::from_secs(5);
    uint32_t attempts = 3;
};

struct MembershipRequest {
    uint64_t publisher = 0;
    channel::ChannelName channel;
    bool subscribe = true;
    std::optional<std::vector<uint8_t>> token;   // Subscribe only
    std::optional<std::string> queue_group;      // Subscribe only
};

// The context of a node's membership requests (its sends, its pending
// acknowledgements, its configured wait and attempts).
MembershipRequestContext request_context(const MeshNode& node);

// The per-attempt wait: `total` / max(attempts, 1), rounded down.
Duration membership_attempt_wait(Duration total, uint32_t attempts);

// Runs the exchange. Failures are Connection errors: "no session to
// publisher 0x{hex}", the encoder's refusal of an oversized token (nothing
// sent), the send's own failure, "membership ack channel closed",
// "membership ack timeout ({timeout}, {n} attempts) for channel {name}".
// The nonce's pending entry is removed on every exit, the caller dropping
// the request included.
rt::Task<Result<MembershipOutcome, bus::AdapterError>> send_membership_request(MembershipRequestContext ctx,
                                                                               MembershipRequest req);

// The outcome as success, or "membership request rejected: {reason text}".
Result<void, bus::AdapterError> membership_outcome_result(const MembershipOutcome& outcome);

// Delivers an inbound Ack from `sender` to the request waiting on its
// nonce; false (nothing touched) when no request waits on it for `sender`.
bool deliver_membership_ack(PendingMembershipAcks& pending, uint64_t sender, const channel::MembershipAck& ack);

}  // namespace zor::mesh
