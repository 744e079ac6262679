#include "mesh/membership/request.h"

#include "base/hex.h"

#include "crypto/random.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/config.h"
#include "mesh/dispatch/dispatch.h"
#include "mesh/send/direct_send.h"
#include "mesh/transport.h"
#include "mesh/membership/reply_wait.h"

namespace zor::mesh {

using bus::AdapterError;

Duration membership_attempt_wait(Duration total, uint32_t attempts) { return per_attempt_wait(total, attempts); }

rt::Task<Result<MembershipOutcome, AdapterError>> send_membership_request(MembershipRequestContext ctx,
                                                                          MembershipRequest req) {
    // The entry is only tested for presence, then released.
    if (!ctx.send.peers->entry(req.publisher)) {
        co_return Err(AdapterError::connection("no session to publisher " + hex_0x(req.publisher)));
    }
    const uint64_t nonce = crypto::random_u64();
    const std::string channel_text(req.channel.str());
    Result<std::vector<uint8_t>, std::string> encoded =
        req.subscribe ? channel::MembershipMessage(channel::MembershipSubscribe{std::move(req.channel), nonce,
                                                                                std::move(req.token),
                                                                                std::move(req.queue_group)})
                            .encode()
                      : channel::MembershipMessage(channel::MembershipUnsubscribe{std::move(req.channel), nonce}).encode();
    if (!encoded) co_return Err(AdapterError::connection(std::move(encoded.error())));
    const Bytes message = Bytes::from_vector(std::move(*encoded));

    auto [tx, rx] = rt::oneshot::channel<MembershipVerdict>();
    ctx.pending->insert(nonce, req.publisher, std::move(tx));
    const PendingReplyGuard<MembershipVerdict> guard(ctx.pending, nonce);

    const uint32_t attempts = ctx.attempts == 0 ? 1 : ctx.attempts;
    std::string closed = "membership ack channel closed";
    Result<std::optional<MembershipVerdict>, AdapterError> got = co_await send_until_reply(
        ctx.send, req.publisher, SUBPROTOCOL_MEMBERSHIP, message, std::move(rx), attempts,
        membership_attempt_wait(ctx.ack_timeout, attempts), std::move(closed));
    if (!got) co_return Err(std::move(got.error()));
    if (*got) {
        const MembershipVerdict v = **got;
        if (v.accepted) co_return MembershipOutcome{true, std::nullopt};
        co_return MembershipOutcome{false, v.reason};
    }
    co_return Err(AdapterError::connection("membership ack timeout (" + ctx.ack_timeout.debug() + ", " +
                                           std::to_string(attempts) + " attempts) for channel " + channel_text));
}

Result<void, AdapterError> membership_outcome_result(const MembershipOutcome& outcome) {
    if (outcome.accepted) return {};
    return Err(AdapterError::connection(std::string(kMembershipRejectedPrefix) +
                                        channel::optional_reason_text(outcome.reason)));
}

bool deliver_membership_ack(PendingMembershipAcks& pending, uint64_t sender, const channel::MembershipAck& ack) {
    auto entry = pending.take_from(ack.nonce, sender);
    if (!entry) return false;
    // A request that gave up meanwhile has closed its receiver; the verdict
    // then goes nowhere.
    (void)entry->reply.send(MembershipVerdict{ack.accepted, ack.reason});
    return true;
}

MembershipRequestContext request_context(const MeshNode& node) {
    const MeshNodeConfig& cfg = node.core()->config;
    return MembershipRequestContext{
        SendContext{node.peers(), node.transport()->sender(), node.node_id(), static_cast<uint32_t>(node.node_id())},
        node.channels()->pending_membership_acks, cfg.membership_ack_timeout, cfg.membership_attempts};
}

namespace {

rt::Task<Result<void, AdapterError>> run_membership_request(MembershipRequestContext ctx, MembershipRequest req) {
    Result<MembershipOutcome, AdapterError> out = co_await send_membership_request(std::move(ctx), std::move(req));
    if (!out) co_return Err(std::move(out.error()));
    co_return membership_outcome_result(*out);
}

}  // namespace

rt::Task<Result<MembershipOutcome, AdapterError>> MeshNode::send_membership_request(
    uint64_t publisher, channel::ChannelName channel, bool subscribe, std::optional<std::vector<uint8_t>> token,
    std::optional<std::string> queue_group) const {
    return mesh::send_membership_request(
        request_context(*this),
        MembershipRequest{publisher, std::move(channel), subscribe, std::move(token), std::move(queue_group)});
}

rt::Task<Result<void, AdapterError>> MeshNode::membership_request(uint64_t publisher, channel::ChannelName channel,
                                                                 bool subscribe,
                                                                 std::optional<std::vector<uint8_t>> token,
                                                                 std::optional<std::string> queue_group) const {
    return run_membership_request(
        request_context(*this),
        MembershipRequest{publisher, std::move(channel), subscribe, std::move(token), std::move(queue_group)});
}

}  // namespace zor::mesh
