// The node paths of the organisation-audience delivery (OrgAudienceDelivery
// behind SensingState::org_delivery_mu): an attestation of a stream with an
// organisation audience goes to the audience's members through it, and
// their departure and upkeep reach it. Locks follow mesh/sensing/locks.h;
// nothing is sent under a sensing lock.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mesh/sensing/node_ops.h"
#include "mesh/sensing/org_delivery.h"

namespace zor::mesh::sensing {

// Admits `member` to the organisation audience of `key` (the node's
// organisation-audience state is created on first use). False when refused.
bool add_org_audience_member(const SensingNode& n, const SensingStreamKey& key, uint64_t member, const Id32& audience,
                             Duration interval, Duration lease, Instant now);

// Admits `member` to the organisation audience `audience` of `key` and
// subscribes the stream in the node's table for all its live members at
// once: one Audience subscription at their smallest interval, until the
// latest of their leases ends, so the stream is emitted or relayed while any
// of them follows it. An interval below the stream's floor is refused before
// the member is admitted (the outcome carries the floor); a member the table
// does not take is not kept. The caller holds `table_mu`.
struct OrgAdmission {
  SubscribeOutcome out;
  bool admitted = false;
  bool refused = false;  // the delivery refused the member (counted there)
};
OrgAdmission admit_org_member_locked(SensingState& st, const SensingStreamKey& key, uint64_t member,
                                     const Id32& audience, Duration interval, Duration lease, Instant now);

// A member cancelled its interest `id` (at one origin when given): it leaves
// those streams' audiences, and each stream's Audience subscription follows
// the members left (it goes with the last one, unless it is the node's own
// fleet audience). Changes of the streams are propagated.
void org_member_cancelled(const SensingNode& n, const InterestId& id, std::optional<uint64_t> origin, uint64_t member,
                          Instant now, std::optional<uint64_t> scheduler_snapshot);

// The stream got a floor (`notice` is the origin's signed floor notice): the
// members asking for less than the floor leave its audience and receive the
// notice on the live stream, as a Peer subscriber would; the members left
// keep the stream's Audience subscription at their smallest interval.
void apply_org_floor(const SensingNode& n, const SensingStreamKey& key, Duration floor, const Bytes& notice,
                     Instant now);

// Sends each delivery whose attestation the replay cache still holds (by
// digest), on the live or the replay stream by the delivery's flag; a
// stream this node follows itself has its continuity refreshed, and
// watchers are signalled once when any changed.
void send_org_deliveries(const SensingNode& n, const std::vector<OrgDelivery>& deliveries, Instant now);

// The kind-2 step of a fan-out: the attestation's digest, the due members,
// their sends (never back to `sender`, the node it came from; 0 for none).
// Nothing when the node has no organisation-audience state.
void deliver_to_org_audiences(const SensingNode& n, const SignedSensingAttestation& s, bool live, Instant now,
                              uint64_t sender = 0);

// A member node failed or left: its entries are marked lost.
void org_audience_peer_lost(const SensingNode& n, uint64_t peer);
// Upkeep: lost and expired members go.
void org_audience_upkeep(const SensingNode& n, Instant now);

}  // namespace zor::mesh::sensing
