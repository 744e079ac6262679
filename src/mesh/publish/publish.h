// Channel publish: one payload to every subscriber of a channel this node
// serves, one packet per subscriber on the channel's publish stream (the
// channel hash with bit 48 set), under the channel's access rules.
//
// Order: the channel's configuration (exact name, else longest prefix);
// the publisher ACL when the configuration asks for capabilities or tokens
// (the node's own capabilities must match `publish_caps`; its own chain for
// the channel, else a cached publish token as a one-link chain, must verify
// for the publish scope against `token_roots`): refused as a whole with
// "channel: publish denied by channel ACL"; the roster's targets (direct
// subscribers, then one member of each queue group); the guard's filter
// (visibility, admission, a token-gated subscriber's chain, which evicts a
// subscriber whose chain no longer verifies); then the fan-out.
//
// Fan-out: every packet is sealed on the publishing task itself, and the
// packets for plain addresses are handed to the socket together, up to 64
// per sendmmsg, without a task or a wait while the socket takes them. A
// full socket buffer is waited on for the rest of that batch, bounded by
// the datagram deadline: only a refusal or the deadline fails a send. A
// send that may wait on a relay is awaited: FailFast awaits it in turn
// (after the packets before it) and stops at the first failure; BestEffort
// and Collect run those sends together, at most max(max_inflight, 1) in
// flight through a semaphore private to this publish. Outcomes are reported in roster order. BestEffort with nothing
// delivered and an error fails with "all {n} peers failed (first: {id}:
// {error})". Dropping a publish aborts its sends; each gives its credit back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "bus/adapter.h"
#include "capability/capability_set.h"
#include "channel/name.h"
#include "identity/entity.h"
#include "mesh/send/send_context.h"
#include "rt/task.h"

namespace zor::net {
class RoutingTable;
}

namespace zor::mesh {

struct Channels;
struct PeerIdentity;
class Lifecycle;

enum class OnFailure : uint8_t { BestEffort = 0, FailFast = 1, Collect = 2 };
enum class PublishReliability : uint8_t { FireAndForget = 0, Reliable = 1 };

struct PublishConfig {
    channel::ChannelKey channel;
    uint32_t max_inflight = 32;  // 0 counts as 1
    OnFailure on_failure = OnFailure::BestEffort;
    PublishReliability reliability = PublishReliability::FireAndForget;
};

struct PublishReport {
    uint64_t attempted = 0;  // subscribers left after the guard's filter
    uint64_t delivered = 0;
    std::vector<std::pair<uint64_t, bus::AdapterError>> errors;  // roster order
};

// The stream a channel's publishes travel on.
constexpr uint64_t publish_stream_id(uint64_t channel_hash) { return channel_hash | (uint64_t{1} << 48); }

// The largest sum of (event length + 4) one publish packet carries.
inline constexpr uint64_t kPublishPacketLimit = 8108;

// What publish works on, copied out of the node: no reference to the node.
struct PublishParts {
    SendContext send;
    std::shared_ptr<Channels> channels;
    std::shared_ptr<PeerIdentity> identities;
    std::shared_ptr<net::RoutingTable> routes;  // null: always the session's own address
    std::shared_ptr<Lifecycle> lifecycle;       // null: never shutting down
    identity::EntityId local_entity;
    uint64_t origin_hash = 0;  // the packets' origin field
    // The node's current local capability set (empty when it announced none).
    std::function<capability::CapabilitySet()> local_capabilities;
};

// One send to one subscriber.
struct PublishSend {
    uint64_t peer = 0;
    uint64_t channel_hash = 0;
    uint64_t stream_id = 0;
    PublishReliability reliability = PublishReliability::FireAndForget;
    // An RPC response bound to the session its request came in on: each
    // credit attempt first checks that session is still the peer's, live,
    // and the node not shutting down ("RPC response session retired"); no
    // credit is waited for with back-off 1 ms doubling to 32 ms for up to
    // 1 s from the start.
    std::optional<uint64_t> rpc_session;
    // When set, no credit is waited for (the same back-off) until this
    // instant instead of failing at once; it extends an RPC response's 1 s.
    // The wait ends early when the stream closes or the node shuts down,
    // and is cancelled with the sending task.
    std::optional<std::chrono::steady_clock::time_point> credit_until;
};

// What one packet send ends with besides success: no session (the caller
// words that), or a Connection error.
struct PublishSendError {
    bool no_session = false;
    bus::AdapterError error;
};

// Sends `events` as exactly one packet on the subscriber's session.
// Failures in order: no session; "publish payload of {} bytes exceeds the
// 8108-byte single-packet limit; nothing was sent"; "publish: peer {:#x} is
// partitioned"; "RPC response session retired"; "publish: stream {:#x}
// closed"; "publish: stream {:#x} backpressured"; "publish send failed: {}".
// A failed or abandoned send gives its credit and sequence number back.
rt::Task<Result<void, PublishSendError>> send_publish_packet(PublishParts parts, std::shared_ptr<const std::vector<Bytes>> events,
                                                             PublishSend send);

// send_publish_packet without RPC binding; no session becomes
// "publish: no session for subscriber {:#x}". `credit_until` as in PublishSend.
rt::Task<Result<void, bus::AdapterError>> publish_to_subscriber(
    PublishParts parts, std::shared_ptr<const std::vector<Bytes>> events, uint64_t peer, uint64_t channel_hash,
    uint64_t stream_id, PublishReliability reliability,
    std::optional<std::chrono::steady_clock::time_point> credit_until = std::nullopt);

// The whole publish (see the top of this file).
rt::Task<Result<PublishReport, bus::AdapterError>> publish(PublishParts parts, PublishConfig config, Bytes payload);

// The parts of a node.
class MeshNode;
PublishParts make_publish_parts(const MeshNode& node);

}  // namespace zor::mesh
