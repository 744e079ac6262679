// links: zor_mesh
//
// Datagrams per second of a channel publish from one node to 32 subscriber
// nodes over sessions on 127.0.0.1, against the same number of datagrams of
// the same sizes moved by bare sockets. The ratio ours / reference is what
// the publish path (ACL, roster and guard, the bounded fan-out, sealing,
// the subscribers' receive loops, opening, the shard queue, the poll) costs
// per datagram over the bytes' own trip through the kernel.
//
//   publish/ours/N   node A publishes one N-byte payload on an open channel
//                    that 32 nodes subscribed to (one packet each), from the
//                    benchmark thread, which then polls the subscribers'
//                    shards, waiting only while more than 4 publishes are
//                    outstanding
//   publish/mmsg/N   one thread sends 32 datagrams of exactly those packets'
//                    size with one sendmmsg and takes them with recvmmsg
#include <benchmark/benchmark.h>

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair when a coroutine is inlined into its caller (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "channel/name.h"
#include "identity/entity.h"
#include "mesh/channels.h"
#include "mesh/config.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/publish/publish.h"
#include "mesh_pair.h"
#include "plain_udp.h"
#include "rt/runtime.h"
#include "wire/header.h"

namespace {

using namespace zor;

constexpr size_t kSubscribers = 32;
constexpr size_t kInFlightPublishes = 4;

struct Fleet {
    std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
    std::shared_ptr<mesh::MeshNode> publisher;
    std::vector<std::shared_ptr<mesh::MeshNode>> subscribers;
    uint16_t shard = 0;  // the subscribers' shard of the channel's stream

    bool open(const channel::ChannelName& channel) {
        auto made = runtime->block_on(mesh::MeshNode::create(identity::EntityKeypair::generate(), bench::MeshPair::config()));
        if (!made) return false;
        publisher = *made;
        publisher->channels()->channel_configs->register_exact(channel, {});
        std::vector<rt::JoinHandle<Result<SocketAddr, bus::AdapterError>>> accepts;
        for (size_t i = 0; i < kSubscribers; ++i) {
            auto s = runtime->block_on(mesh::MeshNode::create(identity::EntityKeypair::generate(), bench::MeshPair::config()));
            if (!s) return false;
            subscribers.push_back(*s);
            accepts.push_back(runtime->spawn(publisher->accept((*s)->node_id())));
        }
        for (auto& s : subscribers) {
            auto c = runtime->block_on(
                s->connect(publisher->local_addr(), publisher->core()->static_keys.public_key, publisher->node_id()));
            if (!c) return false;
        }
        for (auto& a : accepts) {
            auto j = runtime->block_on(a.join());
            if (!j || !*j) return false;
        }
        if (!publisher->start()) return false;
        for (auto& s : subscribers) {
            if (!s->start()) return false;
            // A loaded machine may lose a request's every attempt: ask again.
            bool subscribed = false;
            for (int attempt = 0; attempt < 3 && !subscribed; ++attempt) {
                subscribed = runtime
                                 ->block_on(s->membership_request(publisher->node_id(), channel, true, std::nullopt,
                                                                  std::nullopt))
                                 .has_value();
            }
            if (!subscribed) return false;
        }
        shard = static_cast<uint16_t>(mesh::publish_stream_id(wire::channel_hash(channel.str())) %
                                      subscribers.front()->core()->config.num_shards);
        return true;
    }

    void close() {
        if (publisher) runtime->block_on(publisher->shutdown());
        for (auto& s : subscribers) runtime->block_on(s->shutdown());
        publisher.reset();
        subscribers.clear();
    }
};

Fleet* g_fleet = nullptr;
const channel::ChannelName& channel_name() {
    static const channel::ChannelName n = *channel::ChannelName::make("bench/news");
    return n;
}

// Polls every subscriber until at most `allowed` datagrams are on their
// way; false when they stop coming.
bool drain(benchmark::State& state, size_t& in_flight, size_t allowed) {
    auto last_progress = std::chrono::steady_clock::now();
    while (in_flight > allowed) {
        bool progress = false;
        for (auto& s : g_fleet->subscribers) {
            auto page = s->poll_shard(g_fleet->shard, 64);
            if (!page) {
                state.SkipWithError("poll refused");
                return false;
            }
            if (!page->events.empty()) {
                in_flight -= std::min(in_flight, page->events.size());
                benchmark::DoNotOptimize(page->events.back().raw.data());
                progress = true;
            }
        }
        if (progress) {
            last_progress = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - last_progress > std::chrono::seconds(2)) {
            state.SkipWithError("datagrams lost");
            return false;
        } else {
            std::this_thread::yield();
        }
    }
    return true;
}

void count(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kSubscribers));
}

void publish_ours(benchmark::State& state) {
    const Bytes payload = Bytes::copy_from(std::vector<uint8_t>(static_cast<size_t>(state.range(0)), 0x5A));
    mesh::PublishConfig config{channel::ChannelKey(channel_name())};
    size_t in_flight = 0;
    for (auto _ : state) {
        auto r = g_fleet->runtime->block_on(g_fleet->publisher->publish(config, payload));
        if (!r || r->delivered != kSubscribers) {
            state.SkipWithError(r ? "not every subscriber was sent to" : r.error().display().c_str());
            break;
        }
        in_flight += kSubscribers;
        if (!drain(state, in_flight, kInFlightPublishes * kSubscribers)) return;
    }
    if (!drain(state, in_flight, 0)) return;
    count(state);
}

void publish_mmsg(benchmark::State& state) {
    const size_t size = wire::HEADER_LEN + wire::LENGTH_PREFIX_LEN + static_cast<size_t>(state.range(0)) + wire::TAG_LEN;
    const std::vector<size_t> sizes(kSubscribers, size);
    const int a = bench::plain_udp_socket(bench::MeshPair::kSocketBuffer);
    const int b = bench::plain_udp_socket(bench::MeshPair::kSocketBuffer);
    bench::MmsgWindow window(a, b, sizes, wire::MAX_PACKET_LEN);
    for (auto _ : state) {
        if (!window.round_trip()) {
            state.SkipWithError("socket failed");
            break;
        }
        benchmark::DoNotOptimize(window.first_received());
    }
    ::close(a);
    ::close(b);
    count(state);
}

BENCHMARK(publish_ours)->Name("publish/ours")->Arg(100)->Arg(1024)->UseRealTime();
BENCHMARK(publish_mmsg)->Name("publish/mmsg")->Arg(100)->Arg(1024)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Fleet fleet;
    if (!fleet.open(channel_name())) {
        std::fprintf(stderr, "mesh_publish_bench: the subscribers did not connect and subscribe\n");
        fleet.close();
        return 1;
    }
    g_fleet = &fleet;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_fleet = nullptr;
    fleet.close();
    return 0;
}
