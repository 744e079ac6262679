// What a membership request learns from the publisher's Ack.
#pragma once

#include <cstdint>
#include <optional>

#include "channel/membership.h"

namespace zor::mesh {

// The verdict an Ack carries to the request waiting for it.
struct MembershipVerdict {
    bool accepted = false;
    std::optional<channel::MembershipRejectReason> reason;
};

// Accepted (a reason carried with it is ignored) or Rejected with the Ack's
// optional reason.
struct MembershipOutcome {
    bool accepted = false;
    std::optional<channel::MembershipRejectReason> reason;  // Rejected only
    friend bool operator==(const MembershipOutcome&, const MembershipOutcome&) = default;
};

}  // namespace zor::mesh
