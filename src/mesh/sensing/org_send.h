// The node paths of the organisation-audience delivery (OrgAudienceDelivery
// behind SensingState::org_delivery_mu): an attestation of a stream with an
// organisation audience goes to the audience's members through it, and
// their departure and upkeep reach it. Locks follow mesh/sensing/locks.h;
// nothing is sent under a sensing lock.
#pragma once

#include <cstdint>
#include <vector>

#include "mesh/sensing/node_ops.h"
#include "mesh/sensing/org_delivery.h"

namespace zor::mesh::sensing {

// Admits `member` to the organisation audience of `key` (the node's
// organisation-audience state is created on first use). False when refused.
bool add_org_audience_member(const SensingNode& n, const SensingStreamKey& key, uint64_t member, const Id32& audience,
                             Duration interval, Duration lease, Instant now);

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
