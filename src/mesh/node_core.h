// NodeCore: what a mesh node is, fixed when it is built: its identity and
// configuration, its Noise static keypair, its ids and the fold registry.
// Read by everything, changed by nothing after construction.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "crypto/x25519.h"
#include "identity/entity.h"
#include "mesh/config.h"

namespace zor::mesh {

class FoldRegistry;

struct NodeCore {
    NodeCore(identity::EntityKeypair identity_in, MeshNodeConfig config_in)
        : identity(std::move(identity_in)), config(std::move(config_in)) {}

    identity::EntityKeypair identity;  // shared keypair; its node id is the node's
    const MeshNodeConfig config;       // wipes its secrets when the node goes
    crypto::StaticKeypair static_keys;  // the Noise static key (secret half wipes itself)
    uint64_t node_id = 0;
    uint64_t instance_number = 0;       // process-wide, from 1, never reused
    size_t shard_count = 0;             // shards of every concurrent table of the node
    std::chrono::steady_clock::time_point built_at;
    std::shared_ptr<FoldRegistry> folds;
};

}  // namespace zor::mesh
