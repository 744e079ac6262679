// Revalidation of token-gated subscriptions: chains expire, their issuers
// are revoked, a channel's roots change. One pass re-verifies (signatures
// included) the chain every subscribed peer with a known entity presented
// for each of its channels whose configuration enforces tokens, and ends
// the subscription (guard, roster, chain) whose chain is missing or no
// longer verifies. Channels without a configuration, or whose
// configuration enforces nothing, are left alone; so is every subscription
// while the node has no token cache or no configuration registry.
#pragma once

#include <cstdint>
#include <memory>

#include "base/duration.h"
#include "rt/sync.h"
#include "rt/task.h"

namespace zor::mesh {

struct Channels;
class PeerEntities;
struct PeerIdentity;

// One pass at wall second `now`; the number of subscriptions ended.
size_t revalidate_subscriptions(Channels& channels, const PeerEntities& entities, uint64_t now);

// The loop: one pass per `period` (mesh/loops/periodic.h) until `stop`.
rt::Task<void> subscription_revalidation_loop(std::shared_ptr<Channels> channels,
                                              std::shared_ptr<PeerIdentity> identities, rt::CancellationToken stop,
                                              Duration period);

}  // namespace zor::mesh
