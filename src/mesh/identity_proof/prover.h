// The prover's side of identity proofs, and the token subscription that
// runs one first.
//
// prove_identity: up to two exchanges with the verifier, each a challenge
// cycle then a proof cycle (a second exchange only after "no live
// challenge" to the first proof). A cycle is one nonce registered in
// `pending_identity_proofs` (removed on every exit, the caller dropping
// the call included), its message sent up to `attempts` times, each send
// followed by budget / attempts of waiting, budget = timeout / 4.
#pragma once

#include <cstdint>
#include <memory>

#include "base/duration.h"
#include "bus/adapter.h"
#include "identity/entity.h"
#include "mesh/peer_identity.h"
#include "mesh/send/send_context.h"
#include "rt/task.h"

namespace zor::mesh {

struct ProveContext {
    SendContext send;
    std::shared_ptr<PeerIdentity> ids;
    identity::EntityKeypair keypair;
    Duration timeout = Duration::from_secs(2);
    uint32_t attempts = 3;
};

// Success once the verifier accepted (proven_identity_sessions[verifier]
// = the signed session id), else a Connection error with the exchange's
// text.
rt::Task<Result<void, bus::AdapterError>> prove_identity(ProveContext ctx, uint64_t verifier);

class MeshNode;
// Gives the node's PeerIdentity its entity id and the strike table its
// settings; run once while the node is built.
void install_identity_proofs(const MeshNode& node);

}  // namespace zor::mesh
