// The 0x0A01 arm of the inbound dispatch: identity proof messages, one per
// event. As verifier it answers ChallengeRequests (a challenge bound to the
// sender and its session, or "verifier busy" while the sender is blocked or
// the challenge store is full) and Proofs (a verdict; an accepted proof pins
// the prover's entity to its node id and binds the node to the session);
// as prover's end it hands Challenges and Verdicts to the waiting cycle of
// their nonce, when they come from that cycle's verifier. Malformed events
// are skipped and counted.
#pragma once

#include <cstdint>

#include "mesh/dispatch/dispatch.h"
#include "mesh/identity_proof/counters.h"
#include "mesh/identity_proof/message.h"
#include "mesh/send/pooled_reply.h"

namespace zor::mesh {

struct PeerIdentity;

// Encodes `m` and queues it on `peer`'s session without flow-control
// charge; never waits. Nothing is sent (silently) without a peer entry, on
// a partitioned path or to a blocked address.
void send_identity_proof_reply(const ReplyContext& ctx, uint64_t peer, const IdentityProofMessage& m);

// The verifier's handling of one message from `sender` at `now_ns`
// (monotonic); answers through `ctx`.
void handle_identity_proof_message(PeerIdentity& ids, const ReplyContext& ctx, uint64_t sender,
                                   const IdentityProofMessage& m, uint64_t now_ns);

// A failed peer's pin, origin entry and session binding go, under the pin
// lock.
void forget_proven_peer(PeerIdentity& ids, uint64_t node);

Admission handle_identity_proof_packet(InboundSessionHandler& session, const InboundPacket& packet,
                                       wire::ReliabilityMode& stream, bool held);

}  // namespace zor::mesh
