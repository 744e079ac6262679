// links: zor_mesh OpenSSL::Crypto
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
//   publish/fanout/N the same fan-out with nothing extra: one thread seals
//                    the payload 32 times (one OpenSSL EVP ChaCha20-Poly1305
//                    context per subscriber, keyed once, the 68-byte header
//                    as associated data, as a packet is sealed), sends the
//                    32 packets with one sendmmsg to 32 sockets and takes
//                    each back with recvmmsg
#include <benchmark/benchmark.h>

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair when a coroutine is inlined into its caller (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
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
            // The first refusal's own words tell why a send failed.
            const std::string why = !r ? r.error().display()
                                    : "not every subscriber was sent to" +
                                          (r->errors.empty() ? std::string() : " (" + r->errors.front().second.display() + ")");
            state.SkipWithError(why.c_str());
            break;
        }
        in_flight += kSubscribers;
        if (!drain(state, in_flight, kInFlightPublishes * kSubscribers)) return;
    }
    if (!drain(state, in_flight, 0)) return;
    count(state);
}

// One subscriber's sealing context of the reference, keyed once.
struct EvpSeal {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    explicit EvpSeal(uint8_t key_byte) {
        std::array<uint8_t, 32> key;
        key.fill(key_byte);
        EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
    }
    ~EvpSeal() { EVP_CIPHER_CTX_free(ctx); }
    EvpSeal(const EvpSeal&) = delete;
    EvpSeal& operator=(const EvpSeal&) = delete;

    // Seals packet[HEADER_LEN..size-TAG_LEN) in place under the header.
    bool seal(std::vector<uint8_t>& packet, uint64_t counter) {
        std::array<uint8_t, 12> nonce{};
        std::memcpy(nonce.data() + 4, &counter, sizeof counter);
        const int body = static_cast<int>(packet.size() - wire::HEADER_LEN - wire::TAG_LEN);
        uint8_t* p = packet.data() + wire::HEADER_LEN;
        int len = 0, tail = 0;
        int ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
        ok &= EVP_EncryptUpdate(ctx, nullptr, &len, packet.data(), static_cast<int>(wire::HEADER_LEN));
        ok &= EVP_EncryptUpdate(ctx, p, &len, p, body);
        ok &= EVP_EncryptFinal_ex(ctx, p + len, &tail);
        ok &= EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(wire::TAG_LEN), p + body);
        return ok == 1;
    }
};

void publish_fanout(benchmark::State& state) {
    const size_t size = wire::HEADER_LEN + wire::LENGTH_PREFIX_LEN + static_cast<size_t>(state.range(0)) + wire::TAG_LEN;
    const int sender = bench::plain_udp_socket(bench::MeshPair::kSocketBuffer);
    std::vector<int> receivers;
    std::vector<sockaddr_in> addrs;
    std::vector<std::unique_ptr<EvpSeal>> seals;
    std::vector<std::vector<uint8_t>> packets, in(kSubscribers, std::vector<uint8_t>(wire::MAX_PACKET_LEN));
    for (size_t i = 0; i < kSubscribers; ++i) {
        receivers.push_back(bench::plain_udp_socket(bench::MeshPair::kSocketBuffer));
        addrs.push_back(bench::bound_addr(receivers.back()));
        seals.push_back(std::make_unique<EvpSeal>(static_cast<uint8_t>(i + 1)));
        packets.emplace_back(size, 0x5A);
    }
    std::vector<iovec> out_iov(kSubscribers), in_iov(kSubscribers);
    std::vector<mmsghdr> out_msgs(kSubscribers), in_msgs(kSubscribers);
    std::vector<sockaddr_in> from(kSubscribers);
    for (size_t i = 0; i < kSubscribers; ++i) {
        out_iov[i] = iovec{packets[i].data(), packets[i].size()};
        out_msgs[i].msg_hdr.msg_iov = &out_iov[i];
        out_msgs[i].msg_hdr.msg_iovlen = 1;
        out_msgs[i].msg_hdr.msg_name = &addrs[i];
        out_msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
        in_iov[i] = iovec{in[i].data(), in[i].size()};
        in_msgs[i].msg_hdr.msg_iov = &in_iov[i];
        in_msgs[i].msg_hdr.msg_iovlen = 1;
        in_msgs[i].msg_hdr.msg_name = &from[i];
    }
    uint64_t counter = 0;
    for (auto _ : state) {
        ++counter;
        bool ok = true;
        for (size_t i = 0; i < kSubscribers; ++i) ok &= seals[i]->seal(packets[i], counter);
        size_t sent = 0;
        while (ok && sent < kSubscribers) {
            const int k = ::sendmmsg(sender, out_msgs.data() + sent, static_cast<unsigned>(kSubscribers - sent), 0);
            if (k <= 0) ok = false;
            sent += k > 0 ? static_cast<size_t>(k) : 0;
        }
        for (size_t i = 0; ok && i < kSubscribers; ++i) {
            in_msgs[i].msg_hdr.msg_namelen = sizeof from[i];
            ok = ::recvmmsg(receivers[i], &in_msgs[i], 1, 0, nullptr) == 1;
        }
        if (!ok) {
            state.SkipWithError("socket or seal failed");
            break;
        }
        benchmark::DoNotOptimize(in[0].data());
    }
    ::close(sender);
    for (int fd : receivers) ::close(fd);
    count(state);
}

BENCHMARK(publish_ours)->Name("publish/ours")->Arg(100)->Arg(1024)->UseRealTime();
BENCHMARK(publish_fanout)->Name("publish/fanout")->Arg(100)->Arg(1024)->UseRealTime();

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
