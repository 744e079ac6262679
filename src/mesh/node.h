// MeshNode: one node of the mesh.
//
// Shape: the node holds its state as separately allocated components, each
// by shared pointer, so a task takes exactly the components it works on and
// never the node (a task that needs the whole node upgrades the lifecycle's
// weak self-reference for one pass at a time). Components grow; the node
// does not.
//
//   core        identity, configuration, static key, ids, fold registry
//   lifecycle   started / shutting down, the task scope and task table
//   transport   the UDP socket with its session layer, the router
//   peers, liveness, inbound, routing, channels, peer_identity,
//   capabilities, nat, subnet, org, sensing, rpc
//
// A node is built by create() (idle: sockets bound, nothing read), started
// once by start(), stopped by shutdown() (awaitable, bounded) and torn down
// when the last reference goes (never waits, never fails).
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/socket_addr.h"
#include "bus/adapter.h"
#include "bus/poll.h"
#include "identity/subnet_grant.h"
#include "mesh/streams/stream_types.h"
#include "mesh/subnet/authority_config.h"
#include "mesh/subnet/error.h"
#include "mesh/subnet/subnet_id.h"
#include "rt/task.h"

namespace zor::identity {
class EntityKeypair;
struct PermissionToken;
}
namespace zor::channel {
class ChannelName;
}
namespace zor::net {
class PeerAddr;
}
namespace zor::rt {
class Runtime;
}
namespace zor::capability {
class CapabilitySet;
struct CapabilityFilter;
struct ScopeFilter;
struct TagMatcher;
struct ToolDescriptor;
}  // namespace zor::capability

namespace zor::mesh {

namespace streams {
class StreamInbox;
}

struct MeshNodeConfig;
struct IslandReservation;
struct GangCriteria;
enum class ReservationResult : uint8_t;
struct NodeCore;
class Lifecycle;
struct Transport;
struct PeerTable;
struct Liveness;
struct Inbound;
struct Routing;
struct Channels;
struct PeerIdentity;
struct CapabilityState;
struct NatState;
struct RoutedHandshakeDone;
struct SubnetState;
struct SubnetFactOutcome;
struct OrgState;
struct SensingState;
struct RpcState;
struct CapabilityRequirement;
class ToolWatch;
enum class AnnounceOutcome : uint8_t;
struct MembershipOutcome;
enum class NatClass : uint8_t;
struct TraversalError;
struct TraversalSnapshot;
struct PublishConfig;
struct PublishReport;
enum class PublishReliability : uint8_t;
struct NodeAuthority;
struct NodeAuthorityError;
struct AuthorityBinding;
struct OwnerSnapshot;
enum class BindingRefusal : std::uint8_t;

class MeshNode : public std::enable_shared_from_this<MeshNode> {
public:
    // Builds a node from its identity and configuration (must run on a
    // runtime: the two socket binds register with it). Refusals are
    // AdapterError Fatal ("fatal error: {}"), socket failures Connection
    // ("connection error: {}"); a failure releases everything built so far.
    static rt::Task<Result<std::shared_ptr<MeshNode>, bus::AdapterError>> create(identity::EntityKeypair identity,
                                                                               MeshNodeConfig config);

    // Tears the node down: stop signal, registry entry and its calls, router,
    // every task aborted. Never waits.
    ~MeshNode();
    MeshNode(const MeshNode&) = delete;
    MeshNode& operator=(const MeshNode&) = delete;

    // Starts the background tasks, once. A second start of a started node
    // does nothing. Refused (Fatal) on a node that is shut down or while an
    // accept is in flight (a later start may then succeed).
    Result<void, bus::AdapterError> start();

    // Stops the node in order and waits for its tasks, each bounded; always
    // completes. A second call finds everything stopped and returns at once.
    rt::Task<void> shutdown();

    // Opens a session to a peer whose address, Noise static public key and
    // node id are known (the handshake's initiator), before or after start.
    // The session is installed and the peer counted alive before this
    // returns. Errors: "handshake timeout", "handshake registration
    // displaced", "send failed: {}" (Connection, after the last attempt);
    // "key extraction failed: {}" (Fatal); "MeshNode has been shut down".
    rt::Task<Result<void, bus::AdapterError>> connect(SocketAddr peer_addr, std::array<uint8_t, 32> peer_public_key,
                                                      uint64_t peer_node_id);
    // Waits for the handshake of the peer `peer_node_id` (the responder),
    // before start only; returns the address the peer spoke from. Several
    // accepts may wait at once; start is refused while one does. After
    // start: Fatal, the accept-after-start text.
    rt::Task<Result<SocketAddr, bus::AdapterError>> accept(uint64_t peer_node_id);
    // A session to a peer through `relay`, a node that forwards the routed
    // handshake along its routes (or the peer's own address): attempts as
    // connect's, then the session installed on a routed path through the
    // relay. Returns the peer's node id (connect/routed_handshake.h).
    rt::Task<Result<uint64_t, bus::AdapterError>> connect_via(SocketAddr relay, std::array<uint8_t, 32> peer_public_key,
                                                              uint64_t peer_node_id);
    // One routed handshake attempt through `relay`; nothing installed.
    rt::Task<Result<RoutedHandshakeDone, bus::AdapterError>> routed_handshake(net::PeerAddr relay,
                                                                              std::array<uint8_t, 32> peer_public_key,
                                                                              uint64_t peer_node_id);

    // Sends `events` on stream `shard` of the session of the peer reached at
    // `peer`, packed in order into as few packets as fit. An event over
    // 8,104 bytes refuses the whole batch before anything is sent
    // (Serialization); no session: Connection "unknown peer"; a partitioned
    // path: success, nothing sent.
    rt::Task<Result<void, bus::AdapterError>> push_to(SocketAddr peer, std::vector<Bytes> events, uint16_t shard = 0) const;
    // One subprotocol message to the peer reached at `peer`.
    rt::Task<Result<void, bus::AdapterError>> send_subprotocol(SocketAddr peer, uint16_t subprotocol, Bytes payload) const;
    // The same, the peer named by its node id.
    rt::Task<Result<void, bus::AdapterError>> send_subprotocol_to_session(uint64_t node_id, uint16_t subprotocol,
                                                                          Bytes payload) const;

    // Takes up to `limit` waiting events of inbound shard `shard_id`, oldest
    // first (ids "{stream sequence}:{index in packet}"); next_id is the last
    // one's id, has_more whether events still wait. An unknown shard gives
    // an empty page. Fatal "MeshNode has been shut down" once shut down.
    Result<bus::PollResponse, bus::AdapterError> poll_shard(uint16_t shard_id, size_t limit) const;

    // The one door of subnet control facts, from a peer or the host: the
    // fact's kind and whether it changed anything, or the refusal's kind
    // (mesh/subnet/fact_door.h). Blocks on the floor store's write.
    Result<SubnetFactOutcome, SubnetErrorKind> apply_subnet_control_fact(std::span<const uint8_t> frame);

    // Asks `peer` to admit this node into `subnet` with `rights` under the
    // credential set: a challenge request, then the signed presentation
    // echoing the challenge. The answer's code: 255 admitted, else the
    // refusal's SubnetErrorKind. Each answer is awaited at most 5 s.
    rt::Task<Result<uint8_t, bus::AdapterError>> request_subnet_admission(uint64_t peer,
                                                                        identity::SubnetCredentialSet set,
                                                                        SubnetId subnet, uint8_t rights);
    // Gives back the admission `peer` holds for this node under (authority,
    // subnet): true when it was found and removed.
    rt::Task<Result<bool, bus::AdapterError>> release_subnet_admission(uint64_t peer, SubnetAuthorityId authority,
                                                                       SubnetId subnet);

    // Hands the node a datagram that reached it over another carrier,
    // attributed to `from`; it takes the socket's receive path. False
    // (counted) when the injection queue is full or the node stopped.
    bool inject_datagram(std::vector<uint8_t> datagram, const SocketAddr& from);

    // ---- streams (mesh/streams/stream_api.h) ----
    // Opens stream `stream_id` to the peer, locally and idempotently;
    // Connection "open_stream: no session for peer {hex}" without a session.
    Result<streams::StreamHandle, bus::AdapterError> open_stream(uint64_t peer_node_id, uint64_t stream_id,
                                                                 streams::StreamOpenConfig config) const;
    Result<void, streams::StreamError> close_stream(const streams::StreamHandle& handle) const;
    std::optional<streams::StreamStats> stream_stats(uint64_t peer_node_id, uint64_t stream_id) const;
    rt::Task<Result<void, streams::StreamError>> send_on_stream(streams::StreamHandle handle,
                                                                std::vector<Bytes> batch) const;
    rt::Task<Result<void, streams::StreamError>> send_with_retry(streams::StreamHandle handle,
                                                                 std::vector<Bytes> batch,
                                                                 uint64_t max_retries) const;
    // Registers a bounded inbox (capacity 0 counts as 1) as the handler of
    // stream `stream_id`'s data, replacing any earlier one (whose senders
    // are then gone).
    std::shared_ptr<streams::StreamInbox> open_stream_inbox(uint64_t stream_id, uint64_t capacity) const;
    // The same, but only when the stream has no handler yet (null
    // otherwise); the inbox's close removes exactly this registration.
    std::shared_ptr<streams::StreamInbox> register_stream_inbox(uint64_t stream_id, uint64_t capacity) const;

    // Cancels the calls that hold `token`, for good (see CancelTable).
    void cancel(uint64_t token);

    // Capability searches over the node's fold: local, synchronous, never
    // failing; node ids ascending without repeats (capability/).
    std::vector<uint64_t> find_nodes(const capability::CapabilityFilter& filter) const;
    std::vector<uint64_t> find_nodes_scoped(const capability::CapabilityFilter& filter,
                                            const capability::ScopeFilter& scope) const;
    std::optional<uint64_t> find_best_node(const CapabilityRequirement& requirement) const;
    std::optional<uint64_t> find_best_node_scoped(const CapabilityRequirement& requirement,
                                                  const capability::ScopeFilter& scope) const;
    // The tools published on the mesh as the fold sees them, and a watch of
    // their changes that ends when the node shuts down.
    Result<std::vector<capability::ToolDescriptor>, std::string> list_tools(
        const std::optional<capability::TagMatcher>& matcher) const;
    Result<ToolWatch, std::string> watch_tools(const std::optional<capability::TagMatcher>& matcher,
                                               std::optional<std::chrono::nanoseconds> interval) const;
    // The node's own capability announcement (mesh/announce/announce.h):
    // `caps` becomes the node's current set and is announced with a 300 s
    // lifetime; re-announcing builds from the current set. Sent, Deferred
    // (paced: one broadcast of the newest build follows) or NotSent; the
    // only error is the announce lock's 30 s budget running out.
    rt::Task<Result<AnnounceOutcome, bus::AdapterError>> announce_capabilities(capability::CapabilitySet caps);
    rt::Task<Result<AnnounceOutcome, bus::AdapterError>> reannounce_capabilities(Duration ttl);
    // A re-announcement whose result is dropped.
    rt::Task<void> refresh_announcement();

    // Channel membership at a channel's publisher (membership/request.h):
    // the publisher's verdict, or the request's failure. `token` and
    // `queue_group` go with a Subscribe only.
    rt::Task<Result<MembershipOutcome, bus::AdapterError>> send_membership_request(
        uint64_t publisher, channel::ChannelName channel, bool subscribe, std::optional<std::vector<uint8_t>> token,
        std::optional<std::string> queue_group) const;
    // The same, a refusal failing with "membership request rejected: {reason}".
    rt::Task<Result<void, bus::AdapterError>> membership_request(uint64_t publisher, channel::ChannelName channel,
                                                                bool subscribe,
                                                                std::optional<std::vector<uint8_t>> token,
                                                                std::optional<std::string> queue_group) const;

    // Publishes one payload to the channel's subscribers (publish/publish.h):
    // the report, or the ACL's or BestEffort's refusal.
    rt::Task<Result<PublishReport, bus::AdapterError>> publish(PublishConfig config, Bytes payload) const;
    // One packet of `events` to one subscriber on `stream_id`.
    rt::Task<Result<void, bus::AdapterError>> publish_to_subscriber(std::vector<Bytes> events, uint64_t peer,
                                                                   uint64_t channel_hash, uint64_t stream_id,
                                                                   PublishReliability reliability) const;

    // Proves this node's entity to `verifier` on the current session
    // (identity_proof/prover.h).
    rt::Task<Result<void, bus::AdapterError>> prove_identity(uint64_t verifier) const;
    // A Subscribe carrying `token` as a one-link chain, after an identity
    // proof unless the publisher accepted one on the current session (a
    // failed proof does not stop the request).
    rt::Task<Result<void, bus::AdapterError>> subscribe_channel_with_token(uint64_t publisher,
                                                                          channel::ChannelName channel,
                                                                          identity::PermissionToken token) const;

    // Islands (islands/island_ops.cpp). Publishes an island hosted here:
    // signed as this node's kind-4 record, folded locally, sent to every
    // directly addressed peer; the count of sends that worked (a
    // partitioned peer counts). Connection "island: sign failed: {}".
    rt::Task<Result<uint64_t, bus::AdapterError>> publish_island_topology(uint64_t id, std::vector<uint32_t> units,
                                                                          std::vector<std::string> capabilities,
                                                                          float load, uint32_t p50_latency_us);
    // Signs, folds and (when this node's own table took it) sends one
    // reservation record: won or lost. Connection "reservation: sign
    // failed: {}", "reservation: apply failed: {}".
    rt::Task<Result<ReservationResult, bus::AdapterError>> apply_island_reservation(IslandReservation reservation);
    // Reserves an island for this node until `until_unix_us`.
    rt::Task<Result<ReservationResult, bus::AdapterError>> reserve_island(uint64_t island, uint64_t until_unix_us);
    // Releases an island this node holds; lost, with nothing signed or sent,
    // when it holds none.
    rt::Task<Result<ReservationResult, bus::AdapterError>> release_island(uint64_t island);
    // The islands that fit, best first, from this node's folds alone.
    std::vector<uint64_t> match_islands(const GangCriteria& criteria) const;
    // match_islands, then a reservation of each in order until one is won.
    rt::Task<Result<std::optional<uint64_t>, bus::AdapterError>> claim_island(GangCriteria criteria,
                                                                              uint64_t until_unix_us);

    // The node authority (authority/install.cpp). Installs `authority`: one
    // owner organisation per node, floors never lower, the org state
    // swapped whole, then the floors pushed into the fold's ownership
    // marks, the admission floor table and the zrpc calls in flight, and a
    // re-announcement. Every refusal leaves the node as it was.
    Result<void, NodeAuthorityError> install_node_authority(std::shared_ptr<const NodeAuthority> authority);
    // A lease on the installed authority, store and store revision.
    Result<AuthorityBinding, BindingRefusal> authority_binding() const;
    // The installed owner membership checked at `now` (unix seconds) for
    // organisation `expected_org`, valid for the state at return.
    Result<OwnerSnapshot, BindingRefusal> validated_owner_snapshot(const std::array<uint8_t, 32>& expected_org,
                                                                   uint64_t now) const;
    // ---- NAT traversal (connect/nat_ops.cpp) ----
    // The node's class and reflexive address (lock-free reads), and what a
    // peer advertised about itself (Unknown / none when nothing).
    NatClass nat_type() const;
    std::optional<SocketAddr> reflex_addr() const;
    NatClass peer_nat_type(uint64_t peer_node_id) const;
    std::optional<SocketAddr> peer_reflex_addr(uint64_t peer_node_id) const;
    // Pins the reflexive address (class Open) until cleared; the next
    // announcement goes out unpaced. Clearing without an override does nothing.
    void set_reflex_override(SocketAddr external);
    void clear_reflex_override();
    // Where `peer_node_id` sees this node (connect/reflex_probe.h).
    rt::Task<Result<SocketAddr, TraversalError>> probe_reflex(uint64_t peer_node_id) const;
    // One classification sweep over every peer; never fails.
    rt::Task<void> reclassify_nat() const;
    TraversalSnapshot traversal_stats() const;
    // A session to the peer over the best path the two NAT classes allow
    // (connect/direct_connect.h): direct, punched through `coordinator`,
    // or relayed / routed; the failure of the last step otherwise.
    rt::Task<Result<void, TraversalError>> connect_direct(uint64_t peer_node_id,
                                                          std::array<uint8_t, 32> peer_public_key,
                                                          uint64_t coordinator);
    // The same with the coordinator chosen by the node.
    rt::Task<Result<void, TraversalError>> connect_direct_auto(uint64_t peer_node_id,
                                                               std::array<uint8_t, 32> peer_public_key);

    // Keeps `runtime` (the one the node was built or started on) alive as
    // long as the node: an entry layer whose own runtime holder may go
    // before the node hands it over here (mesh/lifecycle.h).
    void hold_runtime(std::shared_ptr<rt::Runtime> runtime) const;

    uint64_t node_id() const;
    uint64_t instance_number() const;
    SocketAddr local_addr() const;

    const std::shared_ptr<NodeCore>& core() const { return core_; }
    const std::shared_ptr<Lifecycle>& lifecycle() const { return lifecycle_; }
    const std::shared_ptr<Transport>& transport() const { return transport_; }
    const std::shared_ptr<PeerTable>& peers() const { return peers_; }
    const std::shared_ptr<Liveness>& liveness() const { return liveness_; }
    const std::shared_ptr<Inbound>& inbound() const { return inbound_; }
    const std::shared_ptr<Routing>& routing() const { return routing_; }
    const std::shared_ptr<Channels>& channels() const { return channels_; }
    const std::shared_ptr<PeerIdentity>& peer_identity() const { return peer_identity_; }
    const std::shared_ptr<CapabilityState>& capabilities() const { return capabilities_; }
    const std::shared_ptr<NatState>& nat() const { return nat_; }
    const std::shared_ptr<SubnetState>& subnet() const { return subnet_; }
    const std::shared_ptr<OrgState>& org() const { return org_; }
    const std::shared_ptr<SensingState>& sensing() const { return sensing_; }
    const std::shared_ptr<RpcState>& rpc() const { return rpc_; }

private:
    struct Parts;
    explicit MeshNode(Parts parts);
    void spawn_background_loops();

    std::shared_ptr<NodeCore> core_;
    std::shared_ptr<Lifecycle> lifecycle_;
    std::shared_ptr<Transport> transport_;
    std::shared_ptr<PeerTable> peers_;
    std::shared_ptr<Liveness> liveness_;
    std::shared_ptr<Inbound> inbound_;
    std::shared_ptr<Routing> routing_;
    std::shared_ptr<Channels> channels_;
    std::shared_ptr<PeerIdentity> peer_identity_;
    std::shared_ptr<CapabilityState> capabilities_;
    std::shared_ptr<NatState> nat_;
    std::shared_ptr<SubnetState> subnet_;
    std::shared_ptr<OrgState> org_;
    std::shared_ptr<SensingState> sensing_;
    std::shared_ptr<RpcState> rpc_;
};

}  // namespace zor::mesh
