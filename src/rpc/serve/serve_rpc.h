// Serving one unary zrpc service on a node: `serve_rpc` checks the names and
// the admission mode, registers an inbox for the service's request channel
// in the node's channel hint index and the service in its served-service
// registry (so the announcement carries "zrpc:{service}"), and starts the
// request loop, the reply sender and a one-shot re-announcement. The
// service runs until its `RpcServeHandle` goes.
//
// Frames are taken one at a time, in arrival order: an open service's frames
// pass the capability-auth gate (a refusal is answered with status 8), a
// protected service's REQUESTs pass the caller-origin proof, the node's own
// announcement of the tag and organisation admission (a refusal is answered
// with status 9 and its bucket byte); admitted calls run as their own tasks.
// A unary service takes a frame on the thread that received it when that
// thread belongs to the service's runtime and no frame waits in the queue:
// the call task then starts there too, so a handler that answers at once
// runs, and its reply leaves, before the receive path goes on. Other frames
// go through the queue to the request loop.
#pragma once

#include "mesh/announce/announce_state.h"
#include "rpc/serve/error.h"
#include "rpc/serve/metrics.h"
#include "rpc/serve/reply_queue.h"
#include "rpc/server/call_scope.h"
#include "rpc/server/large_response.h"
#include "rpc/server/org_admission.h"
#include "rpc/server/stream_call.h"
#include "rpc/server/unary_call.h"
#include "rt/join.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zor::mesh {
class ChannelHandlerIndex;
class ChannelConfigRegistry;
}

namespace zor::rpc {

inline constexpr std::size_t kRequestQueueCapacity = 1024;

enum class AdmissionClass : std::uint8_t { PublicAuthenticated = 0, SameOrg = 1, Granted = 2 };

struct ServiceAdmissionMode {
    enum class Tag : std::uint8_t { Public = 0, Protected = 1, SameOrg = 2, Granted = 3, SubnetExport = 4 };
    Tag tag = Tag::Public;
    AdmissionClass admission_class = AdmissionClass::PublicAuthenticated;  // Protected, SubnetExport
    std::array<std::uint8_t, 40> scope{};                                  // SubnetExport
    std::function<bool(const VerifiedCaller&)> predicate;                 // empty: admit every verified caller

    static ServiceAdmissionMode open() { return {}; }
    static ServiceAdmissionMode same_org(std::function<bool(const VerifiedCaller&)> p = {}) {
        return {Tag::SameOrg, AdmissionClass::SameOrg, {}, std::move(p)};
    }
    static ServiceAdmissionMode granted(std::function<bool(const VerifiedCaller&)> p = {}) {
        return {Tag::Granted, AdmissionClass::Granted, {}, std::move(p)};
    }
};

// Where the sender's session stands, for organisation admission.
struct OrgSessionFacts {
    std::optional<std::pair<std::uint8_t, EntityBytes>> binding;
    bool current = false;  // the request came on the sender's current, bound session
};

// What a served service needs of its node.
struct RpcServeNode {
    std::shared_ptr<mesh::ChannelHandlerIndex> channel_index;
    std::shared_ptr<mesh::ServedServices> services;
    std::shared_ptr<mesh::ChannelConfigRegistry> channel_configs;  // null: the node keeps none
    // Rebuilds the node's own fold entry with a "zrpc:" tag per served
    // service, sending nothing (may be empty).
    std::function<void()> advertise;
    std::shared_ptr<ServeNodeView> view;
    std::shared_ptr<ReplyTransport> transport;
    std::shared_ptr<LargeResponseLink> large_link;
    std::shared_ptr<rt::Semaphore> large_slots;  // the node's eight transfer slots
    std::shared_ptr<RpcMetricsRegistry> metrics;
    std::function<rt::Task<void>()> refresh_announcement;  // may be empty
    OrgGate org;                                            // for protected services
    std::function<OrgSessionFacts(std::uint64_t from, std::uint64_t session)> session_facts;
    // The node's scopes for served calls and for their reply senders
    // (mesh::ServedCallScopes); empty without a node.
    CallScope calls;
    CallScope reply_senders;
};

// A served service. Dropping it removes the inbox (the request loop drains
// its queue and ends; the reply sender ends once the last reply is sent)
// and the registry entry.
class RpcServeHandle {
public:
    RpcServeHandle() = default;
    RpcServeHandle(RpcServeHandle&&) noexcept = default;
    RpcServeHandle& operator=(RpcServeHandle&& o) noexcept;
    ~RpcServeHandle() { release(); }

    const std::string& service() const { return service_; }
    std::uint64_t channel_hash() const { return channel_hash_; }
    std::uint64_t registration_id() const { return registration_; }
    const rt::JoinHandle<void>& request_loop() const { return request_loop_; }
    const rt::JoinHandle<void>& reply_sender() const { return reply_sender_; }
    void release();

private:
    friend struct ServeRegistration;
    friend void set_serve_tasks(RpcServeHandle&, rt::JoinHandle<void>, rt::JoinHandle<void>, std::function<void()>);
    std::string service_;
    std::shared_ptr<mesh::ChannelHandlerIndex> index_;
    std::shared_ptr<mesh::ServedServices> services_;
    std::uint64_t channel_hash_ = 0;
    std::uint64_t registration_ = 0;
    bool live_ = false;
    rt::JoinHandle<void> request_loop_;
    rt::JoinHandle<void> reply_sender_;
    // Streaming services: their calls in flight, ended when the handle goes.
    std::shared_ptr<StreamCallTables> stream_calls_;
    // Client-streaming and duplex services: retires their calls in flight.
    std::function<void()> retire_calls_;
};

// Must be called on the runtime the service's tasks are to run on.
Result<RpcServeHandle, RpcServeError> serve_rpc(RpcServeNode node, std::string_view service,
                                                std::shared_ptr<UnaryHandler> handler, ServiceAdmissionMode mode);

// A server-streaming service: each admitted REQUEST (a flagless one gets the
// streaming flag) runs as a streaming call whose chunks go straight to the
// caller under its credit window; a terminal response of a service that is
// not Public goes through the reply queue. Releasing the handle ends every
// call in flight with status 5.
Result<RpcServeHandle, RpcServeError> serve_rpc_streaming(RpcServeNode node, std::string_view service,
                                                          std::shared_ptr<StreamHandler> handler,
                                                          ServiceAdmissionMode mode);

// The sender of a streaming service's responses: chunks are sent at once;
// a terminal response goes through the reply queue when there is one.
// Where: the remembered reply route of the call (Public services), else
// the peer the request came from.
class RpcStreamReplyContext {
public:
    RpcStreamReplyContext(std::string service, std::shared_ptr<ReplyTransport> transport,
                          std::shared_ptr<ReplyRouteCache> calls, std::optional<rt::mpsc::Sender<RpcReplyItem>> queue,
                          std::uint64_t origin, bool direct_only)
        : service_(std::move(service)), transport_(std::move(transport)), calls_(std::move(calls)),
          queue_(std::move(queue)), origin_(origin), direct_only_(direct_only) {}
    static rt::Task<void> reply(std::shared_ptr<const RpcStreamReplyContext> ctx, std::uint64_t peer,
                                std::uint64_t caller_origin, std::uint64_t call_id, RpcResponse response);
    // The same for a call whose every response is its last (client streams).
    static rt::Task<void> reply_last(std::shared_ptr<const RpcStreamReplyContext> ctx, std::uint64_t peer,
                                     std::uint64_t caller_origin, std::uint64_t call_id, RpcResponse response);
    // A stream's chunk (never the last response): true when it went out.
    static rt::Task<bool> chunk(std::shared_ptr<const RpcStreamReplyContext> ctx, std::uint64_t peer,
                                std::uint64_t caller_origin, std::uint64_t call_id, RpcResponse response);
    // The refusal of a REQUEST whose call id belongs to a call still
    // running: sent like a last response, but the call's remembered reply
    // route stays, since the running call's own replies still need it.
    static rt::Task<void> refuse_duplicate(std::shared_ptr<const RpcStreamReplyContext> ctx, std::uint64_t peer,
                                           std::uint64_t caller_origin, std::uint64_t call_id, RpcResponse response);

private:
    // `release_route`: a last response takes the call's remembered route
    // out of the cache.
    static rt::Task<bool> send(std::shared_ptr<const RpcStreamReplyContext> ctx, std::uint64_t peer,
                               std::uint64_t caller_origin, std::uint64_t call_id, RpcResponse response, bool terminal,
                               bool release_route = true);
    std::string service_;
    std::shared_ptr<ReplyTransport> transport_;
    std::shared_ptr<ReplyRouteCache> calls_;
    std::optional<rt::mpsc::Sender<RpcReplyItem>> queue_;
    std::uint64_t origin_ = 0;
    bool direct_only_ = false;
};

// The registration every serve function starts with (the admission mode
// checked before anything is registered, the channel names, the inbox in the
// channel hint index, the served-service entry), for the serve functions of
// other call shapes; and the handle's tasks and call retirement.
struct ServeSetup {
    std::string service;
    std::uint64_t channel_hash = 0;
    bool protected_service = false;
    rt::mpsc::Receiver<InboundRpcFrame> frames;
    RpcServeHandle handle;
};
Result<ServeSetup, RpcServeError> register_served_service(const RpcServeNode& node, std::string_view service,
                                                          const ServiceAdmissionMode& mode);
void set_serve_tasks(RpcServeHandle& h, rt::JoinHandle<void> loop, rt::JoinHandle<void> replies,
                     std::function<void()> retire_calls);
OrgRegistration serve_org_registration(const ServiceAdmissionMode& mode);
// Organisation admission of one REQUEST whose caller's origin is verified,
// for every call shape: the decision, with a refusal's bookkeeping done
// (code 255 counted as a capability denial, a charged code taken from the
// sender's failure bucket). `payload` is the frame as the call will see it
// (32-byte prefix, then the REQUEST); `service_kind` 0 for unary services,
// else the stream kind (1 server streams, 2 client streams, 3 duplex).
OrgAdmission admit_org_request(const RpcServeNode& node, RpcServiceCounters& counters, const InboundRpcFrame& frame,
                               Bytes payload, const ClassifiedFrame& c, EntityBytes caller, const std::string& service,
                               const OrgRegistration& registration, std::uint8_t service_kind);
struct GateDenied;
// The CapabilityDenied status reply to a request the capability gate refused,
// sent on its own (not through the service's reply queue).
rt::Task<void> reply_capability_denied(const RpcServeNode& node, std::string_view service, const GateDenied& d);

}  // namespace zor::rpc
