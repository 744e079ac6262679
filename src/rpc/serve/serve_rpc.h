// Serving one unary zrpc service on a node: `serve_rpc` checks the names and
// the admission mode, registers an inbox for the service's request channel
// in the node's channel hint index and the service in its served-service
// registry (so the announcement carries "zrpc:{service}"), and starts the
// request loop, the reply sender and a one-shot re-announcement. The
// service runs until its `RpcServeHandle` goes.
//
// The request loop takes frames one at a time: an open service's frames
// pass the capability-auth gate (a refusal is answered with status 8), a
// protected service's REQUESTs pass the caller-origin proof, the node's own
// announcement of the tag and organisation admission (a refusal is answered
// with status 9 and its bucket byte); admitted calls run as their own tasks.
#pragma once

#include "mesh/announce/announce_state.h"
#include "rpc/serve/error.h"
#include "rpc/serve/metrics.h"
#include "rpc/serve/reply_queue.h"
#include "rpc/server/large_response.h"
#include "rpc/server/org_admission.h"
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
    std::shared_ptr<ServeNodeView> view;
    std::shared_ptr<ReplyTransport> transport;
    std::shared_ptr<LargeResponseLink> large_link;
    std::shared_ptr<rt::Semaphore> large_slots;  // the node's eight transfer slots
    std::shared_ptr<RpcMetricsRegistry> metrics;
    std::function<rt::Task<void>()> refresh_announcement;  // may be empty
    OrgGate org;                                            // for protected services
    std::function<OrgSessionFacts(std::uint64_t from, std::uint64_t session)> session_facts;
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
    friend Result<RpcServeHandle, RpcServeError> serve_rpc(RpcServeNode, std::string_view,
                                                           std::shared_ptr<UnaryHandler>, ServiceAdmissionMode);
    std::string service_;
    std::shared_ptr<mesh::ChannelHandlerIndex> index_;
    std::shared_ptr<mesh::ServedServices> services_;
    std::uint64_t channel_hash_ = 0;
    std::uint64_t registration_ = 0;
    bool live_ = false;
    rt::JoinHandle<void> request_loop_;
    rt::JoinHandle<void> reply_sender_;
};

// Must be called on the runtime the service's tasks are to run on.
Result<RpcServeHandle, RpcServeError> serve_rpc(RpcServeNode node, std::string_view service,
                                                std::shared_ptr<UnaryHandler> handler, ServiceAdmissionMode mode);

}  // namespace zor::rpc
