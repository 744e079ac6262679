// The node-level sensing paths, over the node's SensingState:
//
//   inbound   0x0C02 control messages (registrations at a fleet node, origin
//             interests at a relay or origin, cancels) and 0x0C03 signed
//             attestations (samples fanned out to subscribers, floor notices
//             applied and passed on);
//   origin    emission scheduling, floor notices, the emission pass and the
//             emission task;
//   upkeep    the periodic provider- and subscriber-side upkeep (step 4 of
//             the maintenance tick) and the forgetting of a departed peer.
//
// Everything here works on a SensingNode: the components it needs and the
// send function, never the node itself, so tests drive the paths with a
// recording sender and injected instants. Locks follow mesh/sensing/locks.h;
// sends are collected under locks and made after they are released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/duration.h"
#include "identity/entity.h"
#include "mesh/membership/peer_strikes.h"
#include "mesh/sensing/engine.h"
#include "mesh/sensing/instant.h"
#include "mesh/sensing/org_bound.h"
#include "mesh/sensing/table.h"
#include "mesh/sensing/targets.h"
#include "mesh/sensing/wire.h"
#include "rt/sync.h"
#include "rt/task.h"

namespace zor::mesh {
struct SensingState;
}

namespace zor::mesh::sensing {

// One sensing packet out: destination node id, stream id, subprotocol, the
// single event. Queued and sent without waiting; failures are not seen.
using SensingSendFn = std::function<void(uint64_t node, uint64_t stream_id, uint16_t subprotocol, Bytes payload)>;

struct SensingNode {
  std::shared_ptr<SensingState> state;
  uint64_t local_node_id = 0;
  std::optional<identity::EntityKeypair> keypair;  // the signer of attestations
  // The entity id of a node (a peer, or an origin known from its signed
  // announcement); nothing when unknown.
  std::function<std::optional<identity::EntityId>(uint64_t node)> entity_of;
  // The nodes that offer a sensing name.
  std::function<std::vector<SensingCandidate>(const std::string& name)> candidates;
  SensingTargetConfig targets{1, 1, 8, 64};
  SensingSendFn send;
  // The node's organisation state, for organisation-bound interests; empty
  // hooks: the node has no organisation and such interests go no further.
  SensingOrgHooks org;
  // Wall-clock seconds since 1970 (0 before); the system clock when empty.
  std::function<uint64_t()> unix_secs;
  // The node's cooldown table of failed authentications (`peer_backoff`,
  // on the same monotonic instants): a refused organisation proof counts a
  // strike, an accepted one clears the sender's, and a blocked sender's
  // control messages are dropped. Absent: no cooldown.
  std::shared_ptr<PeerStrikes> strikes;
};

// The wall clock the node's sensing paths read.
uint64_t sensing_unix_secs(const SensingNode& n);

// ---- inbound ----

// One event of a 0x0C02 packet from `sender`.
void handle_control_event(const SensingNode& n, uint64_t sender, std::span<const uint8_t> event, Instant now);
// One event of a 0x0C03 packet from `sender` on `stream_id`.
void handle_attestation_event(const SensingNode& n, uint64_t sender, uint64_t stream_id,
                              std::span<const uint8_t> event, Instant now);

// An origin interest as it reaches a relay or the origin.
struct InboundSensingInterest {
  uint64_t origin = 0;
  Duration interval;
  Duration lease;
  SensingInterest interest;
  bool org_bound = false;
  Id32 audience_root{};
};
// An organisation-bound interest comes with the snapshot of its proof
// check (`proof`); a plain one without.
void handle_sensing_interest(const SensingNode& n, const InboundSensingInterest& in, uint64_t sender, Instant now,
                             const OrgProofSnapshot* proof = nullptr);

// ---- origin ----

void schedule_origin_emission(const SensingNode& n, const SensingStreamKey& key, const SensingInterest& interest,
                              const SensingSubscriber& trigger, Instant now);
void apply_floor_notice(const SensingNode& n, const SensingStreamKey& key, Duration floor, const Bytes& notice,
                        Instant now);
// Signs and encodes an attestation of this node; nothing when it cannot.
std::optional<Bytes> sign_and_encode(const SensingNode& n, const SensingAttestation& a);
// Emits every scheduled stream due at `now`; retires the ones nobody wants.
void emission_pass(const SensingNode& n, Instant now);
// The emission task: sleeps until the earliest due stream (or a wake-up),
// runs a pass; ends with `stop`.
rt::Task<void> sensing_delivery_loop(SensingNode n, rt::CancellationToken stop);

// Sends engine deliveries: each one whose attestation the replay cache
// still holds at the delivery's (epoch, sequence).
void send_sensing_deliveries(const SensingNode& n, const std::vector<SensingDelivery>& deliveries, Instant now);

// ---- loss and upkeep ----

void propagate_stream_change(const SensingNode& n, const SensingStreamKey& key, const IntervalChange& change,
                             std::optional<uint64_t> scheduler_snapshot);
void forget_peer_subscriptions(const SensingNode& n, uint64_t peer, Instant now);
void forget_peer_in_engine(const SensingNode& n, uint64_t peer, Instant now);
// Both, in that order: a peer left the node for good.
void sensing_peer_departed(const SensingNode& n, uint64_t peer, Instant now);

// The origins of the list whose stream (name, id, origin) has a live
// subscription in `table`, with its smallest live interval, in list order.
std::vector<std::pair<uint64_t, Duration>> live_origins(const std::vector<uint64_t>& origins, const std::string& name,
                                                        const InterestId& id, const SensingTable& table, Instant now);

// A pingwave told of an origin's path: its last route went, its best route
// moved, or it has neither a route nor a direct session. The floors of its
// streams are cleared in both tables (a floor is the origin's word and goes
// with it), and the streams this node follows from it are marked broken at
// once instead of after their deadline.
void sensing_origin_unreachable(const SensingNode& n, uint64_t origin, Instant now);

// A peer failed: every origin this node follows or holds an attestation of
// that is the peer, or was reached through it (`through(origin)`), is
// marked broken; the peer's subscriptions are forgotten as at its
// departure; continuity watchers are signalled.
void sensing_peer_failed(const SensingNode& n, uint64_t peer, Instant now,
                         const std::function<bool(uint64_t origin)>& through);

void provider_upkeep(const SensingNode& n, Instant now);
void subscriber_upkeep(const SensingNode& n, Instant now);
// Step 4 of the maintenance tick: both halves (a node with sensing off
// does nothing).
void sensing_upkeep(const SensingNode& n, Instant now);

// ---- this node as a subscriber ----

// Registers `interest` at `via` (a node of this fleet that selects origins
// and relays), following whatever origin answers until the lease ends.
// False when the message cannot be built or sensing is off.
bool register_sensing_interest(const SensingNode& n, uint64_t via, const SensingInterest& interest, Duration interval,
                               Duration lease, Instant now);

// The held attestation's sample form (its digest as the subject); nothing
// when it is not the key's.
std::optional<SensingSample> sample_from_attestation(const SensingStreamKey& key, const SignedSensingAttestation& a);

// Sends one sensing control message to node `to`; dropped when it cannot be
// encoded or the node has no sender.
void send_sensing_control(const SensingNode& n, uint64_t to, const SensingControl& m);

}  // namespace zor::mesh::sensing
