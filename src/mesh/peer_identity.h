// PeerIdentity: one component of a mesh node. What the node knows of its peers' identities: entity ids, proofs and pins.
// A node holds it by shared pointer; tasks that work on it hold their own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/sharded_map.h"
#include "identity/entity.h"
#include "identity/proof.h"
#include "mesh/announce/intake_tables.h"
#include "mesh/identity_proof/counters.h"
#include "mesh/identity_proof/message.h"
#include "mesh/membership/peer_strikes.h"
#include "mesh/membership/pending_replies.h"

namespace zor::mesh {

using PendingIdentityProofs = PendingReplyTable<IdentityProofReply>;

struct PeerIdentity {
    // The one table of peer node id -> entity id (the entity messages'
    // sender), with the origin index and the entity directory: bound by the
    // peer's first signed announcement sent straight from it, or by its
    // accepted identity proof.
    PeerEntities entities;

    // ---- verifier side of identity proofs ----
    // This node's entity id, sent in every challenge and signed by provers.
    identity::EntityId local_entity;
    std::shared_ptr<identity::ChallengeStore> challenges = std::make_shared<identity::ChallengeStore>();
    // The pin lock: a proof's pin (in `entities`) and its session binding
    // change together under it.
    std::mutex pin_lock;
    std::unordered_map<uint64_t, uint64_t> session_bindings;  // node id -> session id of its last accepted proof; pin_lock
    // Failed authentications by peer; replaced with the node's settings
    // when it is built.
    std::shared_ptr<PeerStrikes> peer_backoff = std::make_shared<PeerStrikes>(PeerStrikeSettings{});

    std::shared_ptr<IdentityProofCounters> proof_counters = std::make_shared<IdentityProofCounters>();

    // ---- prover side ----
    std::shared_ptr<PendingIdentityProofs> pending_identity_proofs = std::make_shared<PendingIdentityProofs>();
    // Verifier node id -> the session id on which it last accepted this
    // node's proof.
    std::shared_ptr<ShardedMap<uint64_t, uint64_t>> proven_identity_sessions =
        std::make_shared<ShardedMap<uint64_t, uint64_t>>(64);
};

}  // namespace zor::mesh
