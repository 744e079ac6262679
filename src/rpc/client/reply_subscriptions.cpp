#include "rpc/client/reply_subscriptions.h"
#include "base/hex.h"

#include "channel/membership.h"
#include "rpc/client/call_support.h"
#include "rt/select.h"
#include "rt/time.h"

#include <cstdio>

namespace zor::rpc {

namespace {

constexpr int kAttempts = 3;
constexpr std::size_t kSubscriptionShards = 16;

}  // namespace

ReplySubscriptionRegistry::ReplySubscriptionRegistry() : map_(kSubscriptionShards), flights_(kSubscriptionShards) {}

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

bool ReplySubscriptionRegistry::Flight::done() const {
    std::lock_guard lk(mu_);
    return done_;
}

std::optional<std::optional<RpcCallError>> ReplySubscriptionRegistry::Flight::outcome() const {
    std::lock_guard lk(mu_);
    return outcome_;
}

std::pair<std::shared_ptr<ReplySubscriptionRegistry::Flight>, bool> ReplySubscriptionRegistry::join_flight(
    std::uint64_t target, std::uint64_t service_hash, std::string_view service) {
    return flights_.entry({target, service_hash}, [&](auto& e) -> std::pair<std::shared_ptr<Flight>, bool> {
        // A flight of another service under the same hash is not shared:
        // this caller subscribes on its own, leaving the table alone.
        if (e.occupied()) {
            if (e.get()->service() == service) return {e.get(), false};
            return {std::make_shared<Flight>(std::string(service)), true};
        }
        return {e.insert(std::make_shared<Flight>(std::string(service))), true};
    });
}

void ReplySubscriptionRegistry::land(std::uint64_t target, std::uint64_t service_hash,
                                     const std::shared_ptr<Flight>& flight,
                                     std::optional<std::optional<RpcCallError>> outcome) {
    {
        std::lock_guard lk(flight->mu_);
        if (flight->done_) return;
        flight->done_ = true;
        flight->outcome_ = std::move(outcome);
    }
    (void)flights_.remove_if({target, service_hash}, [&](const std::shared_ptr<Flight>& f) { return f == flight; });
    flight->landed_.notify_waiters();
}

std::size_t ReplySubscriptionRegistry::flights_in_progress() const { return flights_.len(); }

namespace {

// Lands the flight its caller leads as abandoned unless the caller landed
// it with an outcome first (the leading call was dropped mid-way).
struct FlightLanding {
    std::shared_ptr<ReplySubscriptionRegistry> registry;
    std::uint64_t target = 0;
    std::uint64_t hash = 0;
    std::shared_ptr<ReplySubscriptionRegistry::Flight> flight;
    ~FlightLanding() { registry->land(target, hash, flight, std::nullopt); }
};

rt::Task<Result<void, RpcCallError>> subscribe_reply_channel(std::shared_ptr<ReplySubscriptionRegistry> registry,
                                                             std::shared_ptr<ReannounceClaims> claims,
                                                             std::shared_ptr<ReplySubscribeOps> ops,
                                                             std::uint64_t target, std::string service,
                                                             wire::ChannelKey reply);

}  // namespace

rt::Task<Result<void, RpcCallError>> ensure_reply_subscription(
    std::shared_ptr<ReplySubscriptionRegistry> registry, std::shared_ptr<ReannounceClaims> claims,
    std::shared_ptr<ReplySubscribeOps> ops, std::uint64_t target, std::string service, wire::ChannelKey reply,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    const std::uint64_t hash = wire::channel_hash(service);
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        if (registry->is_registered(target, hash, service)) co_return Result<void, RpcCallError>{};
        if (registry->size() >= ReplySubscriptionRegistry::kCap) {
            co_return Err(RpcCallError::no_route(
                target, "reply-subscription registry at cap (" + std::to_string(ReplySubscriptionRegistry::kCap) +
                            " entries); refusing new (target=" + hex_0x(target) + ", service=" + service +
                            "). Caller should reuse an existing target+service pair or shrink the active set."));
        }
        auto joined = registry->join_flight(target, hash, service);
        const std::shared_ptr<ReplySubscriptionRegistry::Flight> flight = std::move(joined.first);
        if (joined.second) {
            FlightLanding landing{registry, target, hash, flight};
            // A flight that landed between this call's check above and its
            // joining registered the pair before it left the table: no
            // second Subscribe for it.
            if (registry->is_registered(target, hash, service)) {
                registry->land(target, hash, flight, std::optional<RpcCallError>{});
                co_return Result<void, RpcCallError>{};
            }
            auto subscribing = subscribe_reply_channel(registry, claims, ops, target, service, reply);
            auto r = co_await std::move(subscribing);
            registry->land(target, hash, flight,
                           r ? std::optional<RpcCallError>{} : std::optional<RpcCallError>(r.error()));
            co_return r;
        }
        // Another call's Subscribe of this pair is in progress: its outcome
        // is this call's too.
        const auto ticket = flight->ticket();
        if (!flight->done()) {
            registry->note_waiting(true);
            struct Waiting {
                ReplySubscriptionRegistry& r;
                ~Waiting() { r.note_waiting(false); }
            } waiting{*registry};
            if (deadline) {
                rt::NotifiedBranch landed{flight->landing_signal(), ticket};
                auto got = co_await rt::select<rt::Order::Biased>(std::move(landed), rt::on_sleep_until(*deadline));
                if (got.index() == 1) {
                    const auto waited = std::chrono::steady_clock::now() - t0;
                    co_return Err(RpcCallError::timeout(static_cast<std::uint64_t>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(waited).count())));
                }
            } else {
                co_await flight->landed(ticket);
            }
        }
        auto outcome = flight->outcome();
        if (!outcome) continue;  // its leader was dropped: try again
        if (*outcome) co_return Err(RpcCallError(**outcome));
        co_return Result<void, RpcCallError>{};
    }
}

namespace {

rt::Task<Result<void, RpcCallError>> subscribe_reply_channel(std::shared_ptr<ReplySubscriptionRegistry> registry,
                                                             std::shared_ptr<ReannounceClaims> claims,
                                                             std::shared_ptr<ReplySubscribeOps> ops,
                                                             std::uint64_t target, std::string service,
                                                             wire::ChannelKey reply) {
    const std::uint64_t hash = wire::channel_hash(service);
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
            target, "reply-channel subscribe rejected by " + hex_0x(target) + " (" + last_failure->display() +
                        "). The reply channel is bound to this node's announced identity; if this persists, the "
                        "target has not pinned our EntityId (no signature-verified direct capability announcement "
                        "has been received from us)."));
    }
    ops->index_reply_channel(reply);
    if (!accepted) {
        co_return Err(RpcCallError::no_route(
            target, "reply-channel subscribe to " + hex_0x(target) +
                        " completed with no recorded outcome; refusing to cache an unverified subscription. Retry "
                        "\u2014 the next call re-subscribes."));
    }
    registry->insert(target, hash, service, generation);
    if (ops->session_generation(target) != generation) {
        registry->remove_if_generation(target, hash, generation);
        co_return Err(RpcCallError::no_route(
            target, "session with " + hex_0x(target) +
                        " failed while subscribing to the reply channel; the target dropped our roster entry, so "
                        "the subscribe did not survive. Retry \u2014 the next call re-subscribes."));
    }
    co_return Result<void, RpcCallError>{};
}

}  // namespace

}  // namespace zor::rpc
