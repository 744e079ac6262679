#pragma once
// A served service inside one process, without a node: the node's real
// channel hint index and served-service registry, a view of the node that
// knows one peer (`kPeer`, with a fixed entity), and a reply transport that
// records every frame the service sends, in order. Frames are delivered the
// way the node's receive path delivers them: to every handler registered on
// the frame's request channel.

#include "rpc/serve/serve_rpc.h"

#include "base/endian.h"
#include "identity/entity.h"
#include "mesh/dispatch/channel_index.h"
#include "rt/runtime.h"
#include "rt/sync.h"
#include "rt/time.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zor::rpc::testing {

inline constexpr std::uint64_t kPeer = 42;  // the one sender the view knows
inline constexpr std::uint64_t kSession = 3;
inline constexpr std::uint64_t kLocalOrigin = 0xA0A0;  // the serving node's origin hash

inline EntityBytes peer_entity_bytes() {
    EntityBytes e{};
    e.fill(0x42);
    return e;
}
inline std::uint64_t peer_origin_hash() {
    identity::EntityId id;
    id.bytes = peer_entity_bytes();
    return identity::derive_origin_hash(id);
}

struct FakeView : ServeNodeView {
    mutable std::mutex mu;  // guards `own`, which a test may change while serving
    std::vector<OwnAnnouncement> own;
    std::uint64_t own_node_id() const override { return 1; }
    std::uint64_t local_origin() const override { return kLocalOrigin; }
    std::vector<OwnAnnouncement> own_announcements() const override {
        std::lock_guard lk(mu);
        return own;
    }
    std::optional<EntityBytes> peer_entity(std::uint64_t n) const override {
        return n == kPeer ? std::optional<EntityBytes>(peer_entity_bytes()) : std::nullopt;
    }
};

// One frame the service sent, as the caller would read it.
struct Sent {
    std::uint8_t kind = 0;
    std::uint64_t node = 0;  // 0: published on the caller's reply channel
    std::uint64_t call_id = 0;
    std::uint64_t channel_hash = 0;
    Bytes frame;               // with the hash word
    RpcResponse response;      // RESPONSE
    std::uint32_t credit = 0;  // UPLOAD_GRANT
};

struct FakeTransport : ReplyTransport {
    std::mutex mu;
    std::vector<Sent> sent;
    void record(std::uint64_t node, const Bytes& frame) {
        Sent s;
        s.kind = frame[0];
        s.node = node;
        s.call_id = load_le<std::uint64_t>(frame.data() + 12);
        s.channel_hash = load_le<std::uint64_t>(frame.data() + 24);
        s.frame = frame;
        if (s.kind == 17) {
            auto r = RpcResponse::decode(frame.slice(32));
            EXPECT_TRUE(r);
            if (r) s.response = std::move(*r);
        } else if (s.kind == 22 && frame.size() == 44) {
            s.credit = load_be<std::uint32_t>(frame.data() + 40);
        }
        std::lock_guard lk(mu);
        sent.push_back(std::move(s));
    }
    rt::Task<Result<DirectOutcome, bus::AdapterError>> send_direct(std::uint64_t node, std::uint64_t, Bytes frame,
                                                                   std::optional<std::uint64_t>) override {
        record(node, frame);
        co_return DirectOutcome::Sent;
    }
    rt::Task<Result<void, bus::AdapterError>> publish(std::string, Bytes frame) override {
        record(0, frame);
        co_return Result<void, bus::AdapterError>{};
    }
    std::optional<std::uint64_t> node_of_origin(std::uint64_t) const override { return std::nullopt; }

    // The first frame sent for `call_id`, of any kind.
    std::optional<Sent> for_call(std::uint64_t call_id) {
        std::lock_guard lk(mu);
        for (auto& s : sent)
            if (s.call_id == call_id) return s;
        return std::nullopt;
    }
    // Every frame for `call_id`, of any kind, in order.
    std::vector<Sent> all_of_call(std::uint64_t call_id) {
        std::lock_guard lk(mu);
        std::vector<Sent> out;
        for (auto& s : sent)
            if (s.call_id == call_id) out.push_back(s);
        return out;
    }
    std::vector<Sent> of_call(std::uint64_t call_id, std::uint8_t kind) {
        std::vector<Sent> out;
        for (auto& s : all_of_call(call_id))
            if (s.kind == kind) out.push_back(std::move(s));
        return out;
    }
    // The RESPONSE to `call_id` and where it went, if one left.
    std::optional<std::pair<std::uint64_t, RpcResponse>> response(std::uint64_t call_id) {
        for (auto& s : of_call(call_id, 17)) return std::pair{s.node, std::move(s.response)};
        return std::nullopt;
    }
    // The upload credit granted to `call_id` so far.
    std::uint64_t credit_of(std::uint64_t call_id) {
        std::uint64_t sum = 0;
        for (auto& s : of_call(call_id, 22)) sum += s.credit;
        return sum;
    }
};

// Body "n": n chunks "0".."n-1"; body "forever": a chunk per millisecond
// until cancelled. A full sink is waited out, never overrun.
struct TicksHandler : StreamHandler {
    static rt::Task<StreamHandlerResult> run(StreamCall call, ResponseSink sink) {
        const std::string body(call.request.body.view());
        const bool forever = body == "forever";
        const int n = forever ? 1 << 30 : std::stoi(body);
        for (int i = 0; i < n && !call.context->is_cancelled(); ++i) {
            while (!sink.send(Bytes::from_string(std::to_string(i)))) {
                if (sink.is_closed() || call.context->is_cancelled()) co_return StreamComplete{};
                co_await rt::sleep(std::chrono::milliseconds(1));
            }
            if (forever) co_await rt::sleep(std::chrono::milliseconds(1));
        }
        co_return StreamComplete{};
    }
    rt::Task<StreamHandlerResult> call(StreamCall c, ResponseSink s) override { return run(std::move(c), std::move(s)); }
};

// The parts a service is served on; `node()` hands them to a serve call.
struct ServeFixture {
    std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create({.worker_threads = 2});
    std::shared_ptr<mesh::ChannelHandlerIndex> index = std::make_shared<mesh::ChannelHandlerIndex>(4);
    std::shared_ptr<mesh::ServedServices> services =
        std::make_shared<mesh::ServedServices>(std::make_shared<mesh::RegistryChange>());
    std::shared_ptr<FakeView> view = std::make_shared<FakeView>();
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<RpcMetricsRegistry> metrics = std::make_shared<RpcMetricsRegistry>();
    std::shared_ptr<AdmissionFailureLimiter> limiter =
        std::make_shared<AdmissionFailureLimiter>(AdmissionLimiterSettings{16, 4, 1});

    RpcServeNode node() {
        RpcServeNode n;
        n.channel_index = index;
        n.services = services;
        n.view = view;
        n.transport = transport;
        n.metrics = metrics;
        n.org.state = std::make_shared<mesh::RpcServerState>();
        n.org.limiter = limiter;
        n.session_facts = [](std::uint64_t, std::uint64_t) { return OrgSessionFacts{}; };  // nothing proven
        return n;
    }
    // The node's own announcements, as the gate reads them.
    void announce(std::vector<OwnAnnouncement> own) {
        std::lock_guard lk(view->mu);
        view->own = std::move(own);
    }
    // `frame` on the request channel `channel_hash` from node `from`, whose
    // origin is the peer's unless `origin` says otherwise.
    void deliver_frame(const Bytes& frame, std::uint64_t channel_hash, std::uint64_t from = kPeer,
                       std::optional<std::uint64_t> origin = {}) {
        auto regs = index->lookup(mesh::ChannelHandlerIndex::hint_of(channel_hash));
        ASSERT_TRUE(regs);
        for (auto& reg : *regs)
            if (reg.channel_hash == channel_hash)
                reg.handler->on_channel_event(
                    mesh::ChannelEvent{frame, kSession, channel_hash, origin.value_or(peer_origin_hash()), from});
    }
};

// A gate a test handler waits at until the test opens it, one pass per
// permit: the handler answers only when the test says so.
struct UploadGate {
    rt::Semaphore open{0};
};
inline rt::Task<void> pass_gate(std::shared_ptr<UploadGate> gate) {
    auto permit = co_await gate->open.acquire(1);
    if (permit) permit->forget();
}

}  // namespace zor::rpc::testing
