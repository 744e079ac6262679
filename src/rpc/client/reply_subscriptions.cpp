#include "rpc/client/reply_subscriptions.h"

#include "channel/membership.h"
#include "rpc/client/call_support.h"
#include "rt/time.h"

#include <cstdio>

namespace zor::rpc {

namespace {

constexpr int kAttempts = 3;
constexpr std::size_t kShards = 16;

std::string hex_id(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

}  // namespace

ReplySubscriptionRegistry::ReplySubscriptionRegistry() : map_(kShards) {}

bool ReplySubscriptionRegistry::is_registered(std::uint64_t target, std::uint64_t service_hash,
                                              std::string_view service) const {
    return map_.read({target, service_hash}, [&](const Entry& e) { return *e.service == service; }).value_or(false);
}

void ReplySubscriptionRegistry::insert(std::uint64_t target, std::uint64_t service_hash, std::string service,
                                       std::uint64_t generation) {
    map_.insert({target, service_hash}, Entry{std::make_shared<const std::string>(std::move(service)), generation});
}

bool ReplySubscriptionRegistry::remove_if_generation(std::uint64_t target, std::uint64_t service_hash,
                                                     std::uint64_t generation) {
    return map_.remove_if({target, service_hash}, [&](const Entry& e) { return e.generation == generation; })
        .has_value();
}

std::size_t ReplySubscriptionRegistry::forget_target(std::uint64_t target) {
    std::size_t n = 0;
    map_.retain([&](const std::pair<std::uint64_t, std::uint64_t>& k, Entry&) {
        if (k.first != target) return true;
        ++n;
        return false;
    });
    return n;
}

rt::Task<Result<void, RpcCallError>> ensure_reply_subscription(std::shared_ptr<ReplySubscriptionRegistry> registry,
                                                               std::shared_ptr<ReannounceClaims> claims,
                                                               std::shared_ptr<ReplySubscribeOps> ops,
                                                               std::uint64_t target, std::string service,
                                                               wire::ChannelKey reply) {
    const std::uint64_t hash = wire::channel_hash(service);
    if (registry->is_registered(target, hash, service)) co_return Result<void, RpcCallError>{};
    if (registry->size() >= ReplySubscriptionRegistry::kCap) {
        co_return Err(RpcCallError::no_route(
            target, "reply-subscription registry at cap (" + std::to_string(ReplySubscriptionRegistry::kCap) +
                        " entries); refusing new (target=" + hex_id(target) + ", service=" + service +
                        "). Caller should reuse an existing target+service pair or shrink the active set."));
    }

    bool accepted = false;
    std::uint64_t generation = 0;
    std::optional<bus::AdapterError> last_failure;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::uint64_t seen = ops->session_generation(target);
        auto outcome = co_await ops->subscribe(target, reply);
        bool unauthorized = false;
        if (!outcome) {
            last_failure = std::move(outcome.error());
        } else if (outcome->accepted) {
            accepted = true;
            generation = seen;
            last_failure.reset();
            break;
        } else {
            last_failure =
                bus::AdapterError::connection("membership request rejected: " + channel::optional_reason_text(outcome->reason));
            unauthorized = outcome->reason == channel::MembershipRejectReason::Unauthorized;
        }
        if (!unauthorized || attempt + 1 >= kAttempts) break;
        // The target may not know this node's identity yet: announce it
        // (rate-limited per target and per window), then try again.
        if (claims->claim(target)) {
            const bool announced = co_await ops->reannounce();
            if (!announced) claims->release(target);
        }
        co_await rt::sleep(std::chrono::milliseconds(8 * (attempt + 1)));
    }

    if (last_failure) {
        co_return Err(RpcCallError::no_route(
            target, "reply-channel subscribe rejected by " + hex_id(target) + " (" + last_failure->display() +
                        "). The reply channel is bound to this node's announced identity; if this persists, the "
                        "target has not pinned our EntityId (no signature-verified direct capability announcement "
                        "has been received from us)."));
    }
    ops->index_reply_channel(reply);
    if (!accepted) {
        co_return Err(RpcCallError::no_route(
            target, "reply-channel subscribe to " + hex_id(target) +
                        " completed with no recorded outcome; refusing to cache an unverified subscription. Retry "
                        "\u2014 the next call re-subscribes."));
    }
    registry->insert(target, hash, service, generation);
    if (ops->session_generation(target) != generation) {
        registry->remove_if_generation(target, hash, generation);
        co_return Err(RpcCallError::no_route(
            target, "session with " + hex_id(target) +
                        " failed while subscribing to the reply channel; the target dropped our roster entry, so "
                        "the subscribe did not survive. Retry \u2014 the next call re-subscribes."));
    }
    co_return Result<void, RpcCallError>{};
}

}  // namespace zor::rpc
