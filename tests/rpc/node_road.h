#pragma once
// Two real nodes over real UDP on 127.0.0.1 for the serving roads: B
// connects to A, both started. B can seal events of its own making on its
// session with A and send them, so a test controls every frame A receives;
// A's replies are captured where they leave A, at the reply transport that
// the test hands to `attach`.

#include "rpc/attach.h"
#include "rpc/serve/serve_uploads.h"

#include "base/endian.h"
#include "identity/entity.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_table.h"
#include "mesh/transport.h"
#include "net/peer_session.h"
#include "net/session/session_socket.h"
#include "net/udp_transport.h"
#include "rt/runtime.h"
#include "serve_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zor::rpc::testing {

// A's replies, captured where they leave it (node 0: published on the
// caller's reply channel).
using CapturingTransport = FakeTransport;

// Sums the decimal items of its stream.
struct SumHandler : ClientStreamHandler {
    static rt::Task<UnaryHandlerResult> run(RequestStream stream) {
        std::uint64_t sum = 0;
        while (auto item = co_await stream.recv()) sum += std::stoull(std::string(item->view()));
        RpcResponse r;
        r.body = Bytes::from_string(std::to_string(sum));
        co_return r;
    }
    rt::Task<UnaryHandlerResult> call(UploadCallInfo, RequestStream s) override { return run(std::move(s)); }
};

inline rt::Task<Result<RpcServeHandle, RpcServeError>> serve_sum(RpcServeNode node) {
    co_return serve_rpc_client_stream(std::move(node), "sum", std::make_shared<SumHandler>(),
                                      ServiceAdmissionMode::open());
}

// A road node on 127.0.0.1, any port, with short join bounds so shutdown
// is quick.
inline mesh::MeshNodeConfig road_config() {
    std::array<std::uint8_t, 32> psk;
    psk.fill(0x42);
    auto cfg = mesh::MeshNodeConfig::make(SocketAddr::v4({127, 0, 0, 1}, 0), psk);
    cfg.timings.task_join_bound = Duration::from_millis(50);
    cfg.timings.task_abort_join_bound = Duration::from_millis(500);
    return cfg;
}

// A serves, B calls.
struct NodeRoad : ::testing::Test {
    std::shared_ptr<rt::Runtime> rt = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
    std::shared_ptr<mesh::MeshNode> a, b;

    static mesh::MeshNodeConfig config() { return road_config(); }
    void SetUp() override {
        auto make = [&] {
            auto r = rt->block_on(mesh::MeshNode::create(identity::EntityKeypair::generate(), config()));
            EXPECT_TRUE(r) << r.error().display();
            return r ? *r : nullptr;
        };
        a = make();
        b = make();
        ASSERT_TRUE(a && b);
        auto accepted = rt->spawn(a->accept(b->node_id()));
        auto connected = rt->block_on(b->connect(a->local_addr(), a->core()->static_keys.public_key, a->node_id()));
        ASSERT_TRUE(connected) << connected.error().display();
        ASSERT_TRUE(rt->block_on(accepted.join()).has_value());
        before_start();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(a->start());
        ASSERT_TRUE(b->start());
    }
    // Links more nodes while A still accepts sessions.
    virtual void before_start() {}
    void TearDown() override {
        if (a) rt->block_on(a->shutdown());
        if (b) rt->block_on(b->shutdown());
    }
    // B seals `events` on its session with A, under `hint`, and sends them.
    void send_from_b(std::vector<Bytes> events, std::uint16_t hint, std::uint64_t sequence) {
        ASSERT_TRUE(post_from_b(std::move(events), hint, sequence));
    }
    // The same, callable from any thread: whether the datagram left.
    bool post_from_b(std::vector<Bytes> events, std::uint16_t hint, std::uint64_t sequence) {
        auto session = b->peers()->session_of(a->node_id());
        if (!session) return false;
        auto builder = session->pool().acquire();
        builder->set_channel_hint(hint);
        builder->set_aux_id(b->core()->identity.origin_hash());
        auto packet = builder->build(0, sequence, events, 0);
        if (!packet) return false;
        auto sent = b->transport()->socket->transport()->try_send_raw(*packet, a->local_addr());
        return sent && *sent;
    }
};

}  // namespace zor::rpc::testing
