// A node's own call operations with the two ways a call reaches the wire
// counted: the reply-channel Subscribe at the target and the publish of a
// frame to it. Everything else passes straight through.
#pragma once

#include "rpc/client/unary_call.h"

#include <atomic>
#include <memory>

namespace zor::rpc {

struct CountingOps : CallNodeOps {
    explicit CountingOps(std::shared_ptr<CallNodeOps> node_ops) : inner(std::move(node_ops)) {}
    std::shared_ptr<CallNodeOps> inner;
    std::atomic<int> subscribes{0}, publishes{0};

    std::uint64_t session_generation(std::uint64_t t) override { return inner->session_generation(t); }
    rt::Task<Result<mesh::MembershipOutcome, bus::AdapterError>> subscribe(std::uint64_t t,
                                                                          wire::ChannelKey reply) override {
        subscribes.fetch_add(1);
        return inner->subscribe(t, std::move(reply));
    }
    rt::Task<bool> reannounce() override { return inner->reannounce(); }
    void index_reply_channel(const wire::ChannelKey& reply) override { inner->index_reply_channel(reply); }
    std::optional<std::uint64_t> current_session(std::uint64_t t) override { return inner->current_session(t); }
    bool is_shut_down() override { return inner->is_shut_down(); }
    bool target_failed(std::uint64_t t) override { return inner->target_failed(t); }
    std::optional<identity::EntityId> pinned_entity(std::uint64_t t) override { return inner->pinned_entity(t); }
    std::optional<std::array<std::uint8_t, 32>> handshake_hash(std::uint64_t t) override {
        return inner->handshake_hash(t);
    }
    rt::Task<Result<void, bus::AdapterError>> publish_to_subscriber(std::uint64_t t, std::uint64_t hash,
                                                                   std::uint64_t stream, Bytes frame) override {
        publishes.fetch_add(1);
        return inner->publish_to_subscriber(t, hash, stream, std::move(frame));
    }
};

}  // namespace zor::rpc
