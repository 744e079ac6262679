// Calls by service name: the nodes whose capability records carry
// "zrpc:{service}", less those the proximity graph marks unhealthy (health
// state 2 and above), sorted by node id, less those whose announcements
// this node may not use (the caller-side capability gate) or, for a call
// with an organisation intent, those not pinned to the intent's provider;
// then one pick by the routing policy and the ordinary targeted call.
// Everything up to the pick is local and sends nothing.
#pragma once

#include "base/error.h"
#include "identity/entity.h"
#include "rpc/client/call_error.h"
#include "rpc/client/server_stream.h"
#include "rpc/client/unary_call.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zor::rpc {

// How a routed call picks among its candidates (sorted ascending).
struct RoutingPolicy {
    enum class Kind : std::uint8_t { RoundRobin = 0, Random = 1, KeyHash = 2, Nearest = 3 };
    Kind kind = Kind::RoundRobin;
    std::uint64_t key = 0;  // KeyHash only

    static RoutingPolicy key_hash(std::uint64_t k) { return {Kind::KeyHash, k}; }
};

// The node-wide routing counter: RoundRobin and Random picks take its value
// and advance it in one step.
using RoutingCounter = std::atomic<std::uint64_t>;

// One of `candidates` (non-empty): RoundRobin candidates[v mod n]; Random
// candidates[XXH3(v) mod n]; KeyHash candidates[XXH3(key) mod n] (the
// counter untouched); Nearest the first candidate of strictly lowest
// `latency_us` (nullopt costs the most).
std::uint64_t pick_target(std::span<const std::uint64_t> candidates, const RoutingPolicy& policy,
                          RoutingCounter& counter,
                          const std::function<std::optional<std::uint64_t>(std::uint64_t)>& latency_us);

// One capability record as the gate reads it: its tags and the three
// visibility lists of its announcement (empty lists restrict nothing).
struct AdvertisedRecord {
    std::vector<std::string> tags;
    std::vector<std::uint64_t> allowed_nodes;
    std::vector<std::array<std::uint8_t, 16>> allowed_subnets;
    std::vector<std::array<std::uint8_t, 32>> allowed_groups;
};

// One flag (1 usable, 0 not) per candidate, in order: the candidate carries
// `tag` in some record and its lists (joined over all its records) are all
// empty or name this node, its one subnet (from its own "subnet:" tags:
// exactly one distinct id) or one of its groups ("group:" tags).
// `records_of` reads the fold's records of a node (empty: none).
std::vector<std::uint8_t> caller_capability_gate(
    const std::function<std::vector<AdvertisedRecord>(std::uint64_t)>& records_of,
    std::span<const std::uint64_t> candidates, std::string_view tag, std::uint64_t local_node);

// What routing reads of the node, all local.
class ServiceRoutingView {
public:
    virtual ~ServiceRoutingView() = default;
    // Node ids whose records carry "zrpc:{service}", ascending, no repeats.
    virtual std::vector<std::uint64_t> find_service_nodes(std::string_view service) = 0;
    virtual std::optional<identity::EntityId> pinned_entity(std::uint64_t node) = 0;
    // The health state byte of the entity's proximity record, if any.
    virtual std::optional<std::uint8_t> health_of(const identity::EntityId& entity) = 0;
    // The latency estimate toward the entity, microseconds, if usable.
    virtual std::optional<std::uint64_t> latency_us(const identity::EntityId& entity) = 0;
    virtual std::vector<AdvertisedRecord> records_of(std::uint64_t node) = 0;
    virtual std::uint64_t local_node_id() = 0;
    virtual RoutingCounter& routing_counter() = 0;
};

struct RoutedCallOptions {
    RpcCallOptions call;
    RoutingPolicy routing;
    bool skip_unhealthy = true;
};

// The target of a routed call, or why there is none.
Result<std::uint64_t, RpcCallError> route_service(ServiceRoutingView& view, std::string_view service,
                                                  const RoutedCallOptions& options);

rt::Task<Result<RpcResponse, RpcCallError>> call_service(std::shared_ptr<RpcClientState> state,
                                                         std::shared_ptr<CallNodeOps> ops,
                                                         std::shared_ptr<ServiceRoutingView> view, std::string service,
                                                         Bytes body, RoutedCallOptions options);
rt::Task<Result<RpcResponseStream, RpcCallError>> call_service_streaming(std::shared_ptr<RpcClientState> state,
                                                                         std::shared_ptr<CallNodeOps> ops,
                                                                         std::shared_ptr<ServiceRoutingView> view,
                                                                         std::string service, Bytes body,
                                                                         RoutedCallOptions options);

}  // namespace zor::rpc
