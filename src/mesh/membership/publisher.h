// The publisher side of channel membership: a peer's Subscribe is admitted
// or refused with the first failing check deciding the reason, an
// Unsubscribe always succeeds, and every request gets one Ack.
//
// Subscribe checks, in order:
//    1 replay        a refusal cached for (peer, nonce) and younger than the
//                    refusal memory is answered again, nothing re-evaluated
//                    or counted
//    2 throttle      a peer blocked in `peer_backoff`: RateLimited
//    3 key           the channel key of the name
//    4 count         a new channel beyond `max_subscriptions_per_peer`:
//                    TooManyChannels (a channel held already skips this)
//    5 no registry   without a configuration registry: admitted (setting
//                    `permissive_subscription_flag` unless silent)
//    6 config        exact name, else longest prefix: UnknownChannel
//    7 visibility    against the peer's and the node's subnets
//    8 origin        `origin_bound`: the name is the prefix + the peer's
//                    16-digit origin hash
//    9 tokens        token rules without a revocation registry: Unauthorized
//   10 chain         the token parsed as a delegation chain (or none)
//   11 open          nothing gated: admitted
//   12 identity      proven on the peer's current session; capabilities,
//                    queue-group policy and chain verification
// Refusals 7-12 are Unauthorized unless said otherwise. A refusal is cached
// and, unless RateLimited or TooManyChannels, counted as a strike.
// Admission authorises the peer in the guard, adds it to the roster (with
// its queue group), stores a verified chain and forgives its strikes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "capability/capability_set.h"
#include "channel/membership.h"
#include "mesh/membership/outcome.h"

namespace zor::mesh {

struct Channels;
class MeshNode;
struct PeerIdentity;
struct ReplyContext;

// What a decision asks about the peer, beyond the node's tables.
struct PeerFacts {
    // The id of the peer's current session, none without one.
    std::function<std::optional<uint64_t>(uint64_t)> session_of;
    // The peer's capabilities as the fold holds them (empty when it holds
    // none).
    std::function<capability::CapabilitySet(uint64_t)> capabilities_of;
};

// XXH3-64 of "{channel}#{group}": what a queue-group token must cover.
uint64_t queue_group_key(std::string_view channel, std::string_view group);

// The verdict for a Subscribe from `peer` at monotonic `now_ns`, with every
// state change it implies (guard, roster, chains, refusal cache, strikes).
MembershipVerdict decide_subscribe(Channels& channels, PeerIdentity& ids, const PeerFacts& facts, uint64_t peer,
                                   const channel::MembershipSubscribe& m, uint64_t now_ns);
// Ends the peer's membership of the channel (guard, chain, roster), whether
// or not it had one.
void handle_unsubscribe(Channels& channels, uint64_t peer, const channel::MembershipUnsubscribe& m);

// Encodes the Ack and queues it on the peer's session; never waits, and
// sends nothing without a session, on a partitioned path or to a blocked
// address.
void send_membership_ack(const ReplyContext& replies, uint64_t peer, uint64_t nonce, bool accepted,
                         std::optional<channel::MembershipRejectReason> reason);

// Copies the node's settings into its Channels component (refusal memory,
// subscription limit, permissive mode, own subnet, default visibility) and
// gives it an empty token cache. Run once while the node is built.
void install_channels(MeshNode& node);

}  // namespace zor::mesh
