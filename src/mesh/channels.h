// Channels: one component of a mesh node. Channel membership, subscriber rosters, access guards and publishing.
// A node holds it by shared pointer; tasks that work on it hold their own.
#pragma once

#include <memory>

#include "mesh/membership/counters.h"
#include "mesh/membership/outcome.h"
#include "mesh/membership/pending_replies.h"

namespace zor::mesh {

using PendingMembershipAcks = PendingReplyTable<MembershipVerdict>;

struct Channels {
    // Membership requests of this node waiting for their publisher's Ack.
    std::shared_ptr<PendingMembershipAcks> pending_membership_acks = std::make_shared<PendingMembershipAcks>();
    std::shared_ptr<MembershipCounters> membership_counters = std::make_shared<MembershipCounters>();
};

}  // namespace zor::mesh
