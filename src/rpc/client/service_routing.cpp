#include "rpc/client/service_routing.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair when a coroutine is inlined into its caller; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/endian.h"
#include "base/hash.h"

#include <algorithm>
#include <limits>

namespace zor::rpc {

namespace {

std::uint64_t hash_u64(std::uint64_t v) {
    std::uint8_t le[8];
    store_le(le, v);
    return xxh3_64(std::span<const std::uint8_t>(le, 8));
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "{prefix}" followed by exactly 2 * N hexadecimal digits.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> membership_tag(std::string_view tag, std::string_view prefix) {
    if (tag.size() != prefix.size() + 2 * N || !tag.starts_with(prefix)) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        const int hi = hex_digit(tag[prefix.size() + 2 * i]);
        const int lo = hex_digit(tag[prefix.size() + 2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

template <class T>
bool contains(const std::vector<T>& v, const T& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

std::string quoted_tag(std::string_view service) { return "`zrpc:" + std::string(service) + "`"; }

}  // namespace

std::uint64_t pick_target(std::span<const std::uint64_t> candidates, const RoutingPolicy& policy,
                          RoutingCounter& counter,
                          const std::function<std::optional<std::uint64_t>(std::uint64_t)>& latency_us) {
    const std::size_t n = candidates.size();
    switch (policy.kind) {
        case RoutingPolicy::Kind::RoundRobin:
            return candidates[counter.fetch_add(1, std::memory_order_relaxed) % n];
        case RoutingPolicy::Kind::Random:
            return candidates[hash_u64(counter.fetch_add(1, std::memory_order_relaxed)) % n];
        case RoutingPolicy::Kind::KeyHash: return candidates[hash_u64(policy.key) % n];
        case RoutingPolicy::Kind::Nearest: {
            std::uint64_t best = candidates[0];
            std::uint64_t best_cost = latency_us(best).value_or(std::numeric_limits<std::uint64_t>::max());
            for (std::size_t i = 1; i < n; ++i) {
                const std::uint64_t cost = latency_us(candidates[i]).value_or(std::numeric_limits<std::uint64_t>::max());
                if (cost < best_cost) {
                    best = candidates[i];
                    best_cost = cost;
                }
            }
            return best;
        }
    }
    return candidates[0];
}

std::vector<std::uint8_t> caller_capability_gate(
    const std::function<std::vector<AdvertisedRecord>(std::uint64_t)>& records_of,
    std::span<const std::uint64_t> candidates, std::string_view tag, std::uint64_t local_node) {
    std::vector<std::array<std::uint8_t, 16>> subnets;
    std::vector<std::array<std::uint8_t, 32>> groups;
    for (const auto& r : records_of(local_node)) {
        for (const auto& t : r.tags) {
            if (auto s = membership_tag<16>(t, "subnet:"); s && !contains(subnets, *s)) subnets.push_back(*s);
            if (auto g = membership_tag<32>(t, "group:"); g && !contains(groups, *g)) groups.push_back(*g);
        }
    }
    // The local subnet is known only when exactly one was found.
    const std::optional<std::array<std::uint8_t, 16>> subnet =
        subnets.size() == 1 ? std::optional(subnets[0]) : std::nullopt;

    std::vector<std::uint8_t> flags(candidates.size(), 0);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        bool advertises = false, open = true, admitted = false;
        for (const auto& r : records_of(candidates[i])) {
            advertises = advertises || contains(r.tags, std::string(tag));
            if (!r.allowed_nodes.empty() || !r.allowed_subnets.empty() || !r.allowed_groups.empty()) open = false;
            admitted = admitted || contains(r.allowed_nodes, local_node) ||
                       (subnet && contains(r.allowed_subnets, *subnet)) ||
                       std::any_of(groups.begin(), groups.end(), [&](const auto& g) { return contains(r.allowed_groups, g); });
        }
        flags[i] = advertises && (open || admitted) ? 1 : 0;
    }
    return flags;
}

Result<std::uint64_t, RpcCallError> route_service(ServiceRoutingView& view, std::string_view service,
                                                  const RoutedCallOptions& options) {
    std::vector<std::uint64_t> candidates = view.find_service_nodes(service);
    if (candidates.empty())
        return Err(RpcCallError::no_route(0, "no nodes advertise " + quoted_tag(service) +
                                                 " (have any servers for this service called serve_rpc + "
                                                 "announce_capabilities?)"));
    if (options.skip_unhealthy) {
        std::erase_if(candidates, [&](std::uint64_t node) {
            const auto entity = view.pinned_entity(node);
            if (!entity) return false;
            const auto health = view.health_of(*entity);
            return health && *health >= 2;
        });
        if (candidates.empty())
            return Err(RpcCallError::no_route(
                0, "every node advertising " + quoted_tag(service) + " is marked unhealthy by the local proximity graph"));
    }
    std::sort(candidates.begin(), candidates.end());

    if (const auto& intent = options.call.org_intent) {
        std::erase_if(candidates, [&](std::uint64_t node) {
            const auto entity = view.pinned_entity(node);
            return !entity || *entity != intent->provider_entity;
        });
        if (candidates.empty())
            return Err(RpcCallError::codec(CodecDirection::Encode, "org admission: no advertising candidate for " +
                                                                       quoted_tag(service) +
                                                                       " matches the proof's bound provider"));
    } else {
        const std::uint64_t lowest = candidates.front();
        const auto flags = caller_capability_gate([&](std::uint64_t n) { return view.records_of(n); }, candidates,
                                                  "zrpc:" + std::string(service), view.local_node_id());
        std::size_t i = 0;
        std::erase_if(candidates, [&](std::uint64_t) { return flags[i++] == 0; });
        if (candidates.empty()) return Err(RpcCallError::capability_denied(lowest, std::string(service)));
    }
    return pick_target(candidates, options.routing, view.routing_counter(), [&](std::uint64_t node) {
        const auto entity = view.pinned_entity(node);
        return entity ? view.latency_us(*entity) : std::nullopt;
    });
}

rt::Task<Result<RpcResponse, RpcCallError>> call_service(std::shared_ptr<RpcClientState> state,
                                                         std::shared_ptr<CallNodeOps> ops,
                                                         std::shared_ptr<ServiceRoutingView> view, std::string service,
                                                         Bytes body, RoutedCallOptions options) {
    auto target = route_service(*view, service, options);
    if (!target) co_return Err(std::move(target.error()));
    co_return co_await dispatch_call(std::move(state), std::move(ops), *target, std::move(service), std::move(body),
                                     std::move(options.call));
}

rt::Task<Result<RpcResponseStream, RpcCallError>> call_service_streaming(std::shared_ptr<RpcClientState> state,
                                                                         std::shared_ptr<CallNodeOps> ops,
                                                                         std::shared_ptr<ServiceRoutingView> view,
                                                                         std::string service, Bytes body,
                                                                         RoutedCallOptions options) {
    if (options.call.org_intent)
        co_return Err(RpcCallError::codec(
            CodecDirection::Encode,
            "org admission (org_proof_intent) is unary-only; use `call_service` for a protected service"));
    auto target = route_service(*view, service, options);
    if (!target) co_return Err(std::move(target.error()));
    co_return co_await call_server_stream(std::move(state), std::move(ops), *target, std::move(service),
                                          std::move(body), std::move(options.call));
}

}  // namespace zor::rpc
