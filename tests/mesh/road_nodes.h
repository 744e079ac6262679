#pragma once
// Nodes for road tests over real UDP on 127.0.0.1: each with a fresh random
// identity and static key on the loopback configuration that the test
// tunes, and links made by one node connecting while the other accepts.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "identity/entity.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "node_test_util.h"

namespace zor::mesh::testing {

class RoadTest : public NodeTest {
protected:
    // A node built (not started) on the loopback configuration after `tune`.
    std::shared_ptr<MeshNode> make_node(const std::function<void(MeshNodeConfig&)>& tune = {}) {
        std::random_device rd;
        std::array<uint8_t, 32> seed;
        std::array<uint8_t, 32> secret;
        for (auto& x : seed) x = static_cast<uint8_t>(rd());
        for (auto& x : secret) x = static_cast<uint8_t>(rd());
        auto cfg = loopback_config();
        cfg.static_secret_key = crypto::Key32::from(secret);
        if (tune) tune(cfg);
        auto r = run(MeshNode::create(identity::EntityKeypair::from_seed(seed), std::move(cfg)));
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r : nullptr;
    }

    // `initiator` connects to `responder`, which accepts: empty when both
    // ends succeeded, else what failed (safe on any thread).
    std::optional<std::string> try_link(const std::shared_ptr<MeshNode>& initiator,
                                        const std::shared_ptr<MeshNode>& responder) {
        auto accepted = rt->spawn(responder->accept(initiator->node_id()));
        auto connected = run(initiator->connect(responder->local_addr(), responder->core()->static_keys.public_key,
                                                responder->node_id()));
        auto joined = run(accepted.join());
        if (!connected) return "connect: " + connected.error().display();
        if (!joined) return std::string("accept task lost");
        if (!*joined) return "accept: " + joined->error().display();
        return std::nullopt;
    }
    void link(const std::shared_ptr<MeshNode>& initiator, const std::shared_ptr<MeshNode>& responder) {
        const auto failed = try_link(initiator, responder);
        ASSERT_FALSE(failed) << *failed;
    }
};

}  // namespace zor::mesh::testing
