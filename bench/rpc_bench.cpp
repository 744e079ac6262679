// links: zor_rpc zor_mesh
// zrpc between two processes on 127.0.0.1 beside gRPC doing the same work
// through its generic byte-buffer API (no code generation), over plaintext
// and, when ZOR_BENCH_TLS_CERT and ZOR_BENCH_TLS_KEY name a certificate for
// "localhost" and its key, over TLS. The server process runs on cores 2-3,
// the caller on cores 0-1; each side has two worker threads.
//
// Lines (every figure is the median of the repetitions; ours and gRPC run
// one after the other in a random order within each repetition, and the
// ratio is taken per repetition, then shown as min/median/max):
//   unary p50 and p99 latency, one call in flight, 0, 1 KiB and 8,000-byte
//     payloads: ours / gRPC latency (lower is better; goal p50 <= 0.5);
//   unary calls per second with 64 in flight: ours / gRPC (goal >= 2);
//   server streaming, 1 KiB and 8,000-byte chunks, without and with a
//     window of 16: messages and MB per second, ours / gRPC.
// ZOR_BENCH_REPS sets the repetitions (default 5).
#include "identity/entity.h"
#include "mesh/announce/intake_tables.h"
#include "mesh/config.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_identity.h"
#include "mesh/publish/publish.h"
#include "report.h"
#include "rpc/attach.h"
#include "rpc/call_node.h"
#include "rt/join.h"
#include "rt/runtime.h"
#include "rt/time.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace zor;
using Clock = std::chrono::steady_clock;

// ---- process plumbing ----

void pin(std::initializer_list<int> cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int n = static_cast<int>(std::thread::hardware_concurrency());
    for (int c : cores)
        if (c < n) CPU_SET(c, &set);
    if (CPU_COUNT(&set) > 0) (void)sched_setaffinity(0, sizeof set, &set);
}

template <class T>
bool write_all(int fd, const T& v) {
    return ::write(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v);
}
template <class T>
bool read_all(int fd, T& v) {
    std::size_t got = 0;
    auto* p = reinterpret_cast<char*>(&v);
    while (got < sizeof v) {
        const ssize_t n = ::read(fd, p + got, sizeof v - got);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

struct ServerHello {
    std::uint16_t zor_port = 0;
    std::array<std::uint8_t, 32> zor_key{};
    std::uint64_t zor_node = 0;
    int grpc_port = 0;
    int grpc_tls_port = 0;  // 0: no TLS server
};

std::string read_file(const char* path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct ZorEcho : rpc::UnaryHandler {
    static rt::Task<rpc::UnaryHandlerResult> run(rpc::UnaryCall call) {
        rpc::RpcResponse r;
        r.body = std::move(call.request.body);
        co_return r;
    }
    rt::Task<rpc::UnaryHandlerResult> call(rpc::UnaryCall c) override { return run(std::move(c)); }
};

// Request body "n size": n chunks of `size` bytes.
struct ZorCount : rpc::StreamHandler {
    static rt::Task<rpc::StreamHandlerResult> run(rpc::StreamCall call, rpc::ResponseSink sink) {
        unsigned long n = 0, size = 0;
        std::sscanf(std::string(call.request.body.view()).c_str(), "%lu %lu", &n, &size);
        const Bytes chunk = Bytes::from_string(std::string(size, 'z'));
        for (unsigned long i = 0; i < n; ++i) {
            while (!sink.send(chunk)) {
                if (sink.is_closed()) co_return rpc::StreamComplete{};
                co_await rt::yield_now();
            }
        }
        co_return rpc::StreamComplete{};
    }
    rt::Task<rpc::StreamHandlerResult> call(rpc::StreamCall c, rpc::ResponseSink sink) override {
        return run(std::move(c), std::move(sink));
    }
};

mesh::MeshNodeConfig node_config() {
    std::array<std::uint8_t, 32> psk;
    psk.fill(0x42);
    auto cfg = mesh::MeshNodeConfig::make(SocketAddr::v4({127, 0, 0, 1}, 0), psk);
    cfg.socket_recv_buffer = 4u << 20;
    cfg.socket_send_buffer = 4u << 20;
    return cfg;
}

// ---- the gRPC server: "/bench/echo" answers the request; "/bench/count"
// reads "n size" and writes n messages of `size` bytes ----

class EchoReactor final : public grpc::ServerGenericBidiReactor {
public:
    EchoReactor() { StartRead(&req_); }
    void OnReadDone(bool ok) override {
        if (!ok) return Finish(grpc::Status::OK);
        resp_ = req_;
        StartWriteAndFinish(&resp_, grpc::WriteOptions(), grpc::Status::OK);
    }
    void OnDone() override { delete this; }

private:
    grpc::ByteBuffer req_, resp_;
};

class CountReactor final : public grpc::ServerGenericBidiReactor {
public:
    CountReactor() { StartRead(&req_); }
    void OnReadDone(bool ok) override {
        if (!ok) return Finish(grpc::Status::OK);
        std::vector<grpc::Slice> slices;
        (void)req_.Dump(&slices);
        std::string text;
        for (auto& s : slices) text.append(reinterpret_cast<const char*>(s.begin()), s.size());
        std::sscanf(text.c_str(), "%lu %lu", &left_, &size_);
        const std::string body(size_, 'g');
        grpc::Slice slice(body);
        chunk_ = grpc::ByteBuffer(&slice, 1);
        next();
    }
    void OnWriteDone(bool ok) override {
        if (!ok) return Finish(grpc::Status::CANCELLED);
        next();
    }
    void OnDone() override { delete this; }

private:
    void next() {
        if (left_ == 0) return Finish(grpc::Status::OK);
        --left_;
        StartWrite(&chunk_);
    }
    grpc::ByteBuffer req_, chunk_;
    unsigned long left_ = 0, size_ = 0;
};

class BenchService final : public grpc::CallbackGenericService {
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
        if (ctx->method() == "/bench/count") return new CountReactor();
        return new EchoReactor();
    }
};

int run_server(int to_parent, int from_parent) {
    pin({2, 3});
    auto runtime = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
    auto made = runtime->block_on(mesh::MeshNode::create(identity::EntityKeypair::generate(), node_config()));
    if (!made) return 1;
    auto node = *made;

    BenchService service;
    grpc::ServerBuilder builder;
    ServerHello hello;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &hello.grpc_port);
    const char* cert = std::getenv("ZOR_BENCH_TLS_CERT");
    const char* key = std::getenv("ZOR_BENCH_TLS_KEY");
    if (cert && key) {
        grpc::SslServerCredentialsOptions tls;
        tls.pem_key_cert_pairs.push_back({read_file(key), read_file(cert)});
        builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &hello.grpc_tls_port);
    }
    builder.RegisterCallbackGenericService(&service);
    builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, 2);
    auto server = builder.BuildAndStart();
    if (!server) return 1;

    hello.zor_port = node->local_addr().port;
    hello.zor_key = node->core()->static_keys.public_key;
    hello.zor_node = node->node_id();
    if (!write_all(to_parent, hello)) return 1;
    std::uint64_t caller = 0;
    if (!read_all(from_parent, caller)) return 1;
    auto accepting = runtime->spawn(node->accept(caller));
    const char ready = 'r';
    if (!write_all(to_parent, ready)) return 1;
    auto accepted = runtime->block_on(accepting.join());
    if (!accepted.has_value() || !*accepted || !node->start()) return 1;

    auto parts = rpc::attach(*node);
    // Serving starts the services' loops on the runtime.
    using Handles = std::shared_ptr<std::vector<rpc::RpcServeHandle>>;
    auto serving = [](rpc::RpcServeNode n) -> rt::Task<Handles> {
        auto out = std::make_shared<std::vector<rpc::RpcServeHandle>>();
        auto echo = rpc::serve_rpc(n, "echo", std::make_shared<ZorEcho>(), rpc::ServiceAdmissionMode::open());
        auto count = rpc::serve_rpc_streaming(n, "count", std::make_shared<ZorCount>(), rpc::ServiceAdmissionMode::open());
        if (echo) out->push_back(std::move(*echo));
        if (count) out->push_back(std::move(*count));
        co_return out;
    };
    auto handles = runtime->block_on(serving(rpc::serve_node(*node, *parts)));
    if (handles->size() != 2) return 1;
    const char served = 's';
    if (!write_all(to_parent, served)) return 1;
    char end = 0;
    (void)read_all(from_parent, end);  // until the caller closes its end
    server->Shutdown();
    handles->clear();
    runtime->block_on(node->shutdown());
    return 0;
}

// ---- the caller's measurements ----

struct Latency {
    double p50_us = 0, p99_us = 0;
};

Latency percentiles(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return {};
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// One call: true when it succeeded.
using CallOnce = std::function<bool()>;

Latency measure_latency(const CallOnce& call, int n) {
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        if (!call()) continue;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return percentiles(std::move(us));
}

struct ZorCaller {
    std::shared_ptr<rt::Runtime> runtime;
    std::shared_ptr<mesh::MeshNode> node;
    std::uint64_t server = 0;

    bool unary(const Bytes& body) {
        rpc::RpcCallOptions o;
        o.deadline = Clock::now() + std::chrono::seconds(1);
        auto r = runtime->block_on(rpc::dispatch_call(*node, server, "echo", body, o));
        return r.has_value();
    }
    // Calls per second with `depth` callers each looping for `secs`.
    double throughput(const Bytes& body, int depth, double secs) {
        std::atomic<std::uint64_t> done{0};
        const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
        std::atomic<std::uint64_t> failed{0};
        auto loop = [](std::shared_ptr<mesh::MeshNode> node, std::uint64_t server, Bytes body, Clock::time_point until,
                       std::atomic<std::uint64_t>* done, std::atomic<std::uint64_t>* failed) -> rt::Task<void> {
            while (Clock::now() < until) {
                rpc::RpcCallOptions o;
                o.deadline = Clock::now() + std::chrono::seconds(1);
                auto r = co_await rpc::dispatch_call(*node, server, "echo", body, o);
                (r ? done : failed)->fetch_add(1, std::memory_order_relaxed);
            }
        };
        std::vector<rt::JoinHandle<void>> hs;
        const auto t0 = Clock::now();
        for (int i = 0; i < depth; ++i) hs.push_back(runtime->spawn(loop(node, server, body, until, &done, &failed)));
        for (auto& h : hs) (void)runtime->block_on(h.join());
        if (failed.load() > 0)
            std::fprintf(stderr, "rpc_bench: %lu of %lu calls with %d in flight failed\n",
                         static_cast<unsigned long>(failed.load()),
                         static_cast<unsigned long>(failed.load() + done.load()), depth);
        return static_cast<double>(done.load()) / std::chrono::duration<double>(Clock::now() - t0).count();
    }
    // Messages per second of one stream of n chunks.
    double stream(unsigned long n, unsigned long size, std::optional<std::uint32_t> window) {
        auto run = [](std::shared_ptr<mesh::MeshNode> node, std::uint64_t server, unsigned long n, unsigned long size,
                      std::optional<std::uint32_t> window) -> rt::Task<std::uint64_t> {
            rpc::RpcCallOptions o;
            o.stream_window_initial = window;
            o.deadline = Clock::now() + std::chrono::seconds(10);
            auto s = co_await rpc::call_streaming(*node, server, "count",
                                                  Bytes::from_string(std::to_string(n) + " " + std::to_string(size)), o);
            if (!s) co_return 0;
            std::uint64_t got = 0;
            for (;;) {
                auto next = co_await s->next();
                if (!next) std::fprintf(stderr, "rpc_bench: stream ended after %lu of %lu chunks: %s\n",
                                        static_cast<unsigned long>(got), n, next.error().display().c_str());
                if (!next || !*next) break;
                ++got;
            }
            co_return got;
        };
        const auto t0 = Clock::now();
        const std::uint64_t got = runtime->block_on(run(node, server, n, size, window));
        return static_cast<double>(got) / std::chrono::duration<double>(Clock::now() - t0).count();
    }
};

struct GrpcCaller {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<grpc::GenericStub> stub;

    explicit GrpcCaller(std::shared_ptr<grpc::Channel> ch)
        : channel(std::move(ch)), stub(std::make_unique<grpc::GenericStub>(channel)) {}

    static grpc::ByteBuffer buffer(const std::string& s) {
        grpc::Slice slice(s);
        return grpc::ByteBuffer(&slice, 1);
    }

    bool unary(const grpc::ByteBuffer& req) {
        grpc::ClientContext ctx;
        grpc::ByteBuffer resp;
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        grpc::Status status;
        stub->UnaryCall(&ctx, "/bench/echo", grpc::StubOptions(), &req, &resp, [&](grpc::Status s) {
            std::lock_guard lk(mu);
            status = std::move(s);
            done = true;
            cv.notify_one();
        });
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return done; });
        return status.ok();
    }

    // `depth` outstanding calls, each restarted from its own completion.
    double throughput(const grpc::ByteBuffer& req, int depth, double secs) {
        struct Slot {
            grpc::ClientContext ctx;
            grpc::ByteBuffer resp;
        };
        std::mutex mu;
        std::condition_variable cv;
        int live = 0;
        std::atomic<std::uint64_t> done{0};
        const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
        std::function<void()> start = [&] {
            auto slot = std::make_shared<Slot>();
            stub->UnaryCall(&slot->ctx, "/bench/echo", grpc::StubOptions(), &req, &slot->resp,
                            [&, slot](grpc::Status s) {
                                if (s.ok()) done.fetch_add(1, std::memory_order_relaxed);
                                if (Clock::now() < until) {
                                    start();
                                    return;
                                }
                                std::lock_guard lk(mu);
                                if (--live == 0) cv.notify_one();
                            });
        };
        const auto t0 = Clock::now();
        live = depth;
        for (int i = 0; i < depth; ++i) start();
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return live == 0; });
        return static_cast<double>(done.load()) / std::chrono::duration<double>(Clock::now() - t0).count();
    }

    class StreamReader final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
    public:
        StreamReader(grpc::GenericStub& stub, const std::string& request) : req_(buffer(request)) {
            stub.PrepareBidiStreamingCall(&ctx_, "/bench/count", grpc::StubOptions(), this);
            StartWrite(&req_);
            StartWritesDone();
            StartRead(&msg_);
            StartCall();
        }
        void OnReadDone(bool ok) override {
            if (!ok) return;
            ++got_;
            StartRead(&msg_);
        }
        void OnDone(const grpc::Status&) override {
            std::lock_guard lk(mu_);
            done_ = true;
            cv_.notify_one();
        }
        std::uint64_t wait() {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] { return done_; });
            return got_;
        }

    private:
        grpc::ClientContext ctx_;
        grpc::ByteBuffer req_, msg_;
        std::uint64_t got_ = 0;
        std::mutex mu_;
        std::condition_variable cv_;
        bool done_ = false;
    };

    double stream(unsigned long n, unsigned long size) {
        const auto t0 = Clock::now();
        StreamReader r(*stub, std::to_string(n) + " " + std::to_string(size));
        const std::uint64_t got = r.wait();
        return static_cast<double>(got) / std::chrono::duration<double>(Clock::now() - t0).count();
    }
};

std::shared_ptr<grpc::Channel> grpc_channel(int port, bool tls) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    const std::string target = "127.0.0.1:" + std::to_string(port);
    if (!tls) return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = read_file(std::getenv("ZOR_BENCH_TLS_CERT"));
    args.SetSslTargetNameOverride("localhost");
    return grpc::CreateCustomChannel(target, grpc::SslCredentials(o), args);
}

void print_row(const char* label, const std::vector<double>& ratios, double ours, double ref, const char* unit) {
    std::printf("%-58s%12.1f%12.1f %-6s%s\n", label, ours, ref, unit, bench::fmt(bench::spread(ratios)).c_str());
}

int run_caller(const ServerHello& hello, int to_server, int from_server) {
    pin({0, 1});
    ZorCaller zor;
    zor.runtime = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
    auto made = zor.runtime->block_on(mesh::MeshNode::create(identity::EntityKeypair::generate(), node_config()));
    if (!made) return 1;
    zor.node = *made;
    zor.server = hello.zor_node;
    if (!write_all(to_server, zor.node->node_id())) return 1;
    char ready = 0;
    if (!read_all(from_server, ready)) return 1;
    auto connected = zor.runtime->block_on(
        zor.node->connect(SocketAddr::v4({127, 0, 0, 1}, hello.zor_port), hello.zor_key, hello.zor_node));
    if (!connected || !zor.node->start()) {
        std::fprintf(stderr, "rpc_bench: connect failed\n");
        return 1;
    }
    char served = 0;
    if (!read_all(from_server, served)) return 1;
    // The first call waits for the server's view of this node (its
    // announcement pins our entity, which the reply subscription needs).
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        rpc::RpcCallOptions o;
        o.deadline = Clock::now() + std::chrono::seconds(1);
        auto r = zor.runtime->block_on(rpc::dispatch_call(*zor.node, zor.server, "echo", Bytes::from_string("warm"), o));
        if (r) break;
        if (Clock::now() > give_up) {
            std::fprintf(stderr, "rpc_bench: zrpc calls fail: %s\n", r.error().display().c_str());
            return 1;
        }
    }

    const int reps = std::getenv("ZOR_BENCH_REPS") ? std::atoi(std::getenv("ZOR_BENCH_REPS")) : 5;
    std::mt19937 rng(42);
    std::printf("load average: %s\n", bench::load_average().c_str());

    struct Transport {
        const char* name;
        std::unique_ptr<GrpcCaller> grpc;
    };
    std::vector<Transport> refs;
    refs.push_back({"plaintext", std::make_unique<GrpcCaller>(grpc_channel(hello.grpc_port, false))});
    if (hello.grpc_tls_port) refs.push_back({"TLS", std::make_unique<GrpcCaller>(grpc_channel(hello.grpc_tls_port, true))});
    for (auto& t : refs) (void)t.grpc->unary(GrpcCaller::buffer("warm"));

    std::printf("%-58s%12s%12s %-6s%s\n", "case (ours / gRPC, min/median/max)", "ours", "gRPC", "unit", "ratio");
    for (auto& ref : refs) {
        std::printf("-- against gRPC over %s\n", ref.name);
        for (std::size_t size : {std::size_t{0}, std::size_t{1024}, std::size_t{8000}}) {
            const std::string payload(size, 'p');
            const Bytes body = Bytes::copy_from(std::string_view(payload));
            const grpc::ByteBuffer req = GrpcCaller::buffer(payload);
            std::vector<double> p50r, p99r, o50, o99, g50, g99;
            for (int r = 0; r < reps; ++r) {
                Latency ours, theirs;
                auto run_ours = [&] { ours = measure_latency([&] { return zor.unary(body); }, 2000); };
                auto run_ref = [&] { theirs = measure_latency([&] { return ref.grpc->unary(req); }, 2000); };
                if (rng() & 1) { run_ours(); run_ref(); } else { run_ref(); run_ours(); }
                p50r.push_back(ours.p50_us / theirs.p50_us);
                p99r.push_back(ours.p99_us / theirs.p99_us);
                o50.push_back(ours.p50_us); o99.push_back(ours.p99_us);
                g50.push_back(theirs.p50_us); g99.push_back(theirs.p99_us);
            }
            char label[96];
            std::snprintf(label, sizeof label, "unary p50 latency, %zu B (lower is better, goal <= 0.5)", size);
            print_row(label, p50r, bench::spread(o50).median, bench::spread(g50).median, "us");
            std::snprintf(label, sizeof label, "unary p99 latency, %zu B (lower is better)", size);
            print_row(label, p99r, bench::spread(o99).median, bench::spread(g99).median, "us");
        }
        {
            const std::string payload(1024, 'p');
            const Bytes body = Bytes::copy_from(std::string_view(payload));
            const grpc::ByteBuffer req = GrpcCaller::buffer(payload);
            std::vector<double> ratio, ours_v, ref_v;
            for (int r = 0; r < reps; ++r) {
                double ours = 0, theirs = 0;
                auto run_ours = [&] { ours = zor.throughput(body, 64, 1.0); };
                auto run_ref = [&] { theirs = ref.grpc->throughput(req, 64, 1.0); };
                if (rng() & 1) { run_ours(); run_ref(); } else { run_ref(); run_ours(); }
                ratio.push_back(ours / theirs);
                ours_v.push_back(ours);
                ref_v.push_back(theirs);
            }
            print_row("unary calls/s, 64 in flight, 1 KiB (goal >= 2)", ratio, bench::spread(ours_v).median,
                      bench::spread(ref_v).median, "call/s");
        }
        for (unsigned long size : {1024ul, 8000ul}) {
            for (std::optional<std::uint32_t> window : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{16}}) {
                const unsigned long n = size > 4096 ? 4000 : 10000;
                std::vector<double> ratio, ours_v, ref_v;
                for (int r = 0; r < reps; ++r) {
                    double ours = 0, theirs = 0;
                    auto run_ours = [&] { ours = zor.stream(n, size, window); };
                    auto run_ref = [&] { theirs = ref.grpc->stream(n, size); };
                    if (rng() & 1) { run_ours(); run_ref(); } else { run_ref(); run_ours(); }
                    ratio.push_back(ours / theirs);
                    ours_v.push_back(ours);
                    ref_v.push_back(theirs);
                }
                char label[96];
                std::snprintf(label, sizeof label, "server stream msgs/s, %lu B chunks%s", size,
                              window ? ", window 16" : "");
                print_row(label, ratio, bench::spread(ours_v).median, bench::spread(ref_v).median, "msg/s");
                std::snprintf(label, sizeof label, "server stream MB/s, %lu B chunks%s", size,
                              window ? ", window 16" : "");
                const double mb = static_cast<double>(size) / 1e6;
                print_row(label, ratio, bench::spread(ours_v).median * mb, bench::spread(ref_v).median * mb, "MB/s");
            }
        }
    }
    zor.runtime->block_on(zor.node->shutdown());
    return 0;
}

}  // namespace

int main() {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) return 1;
    // The server is forked before either side starts a thread.
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::close(down[1]);
        ::close(up[0]);
        ::_exit(run_server(up[1], down[0]));
    }
    ::close(down[0]);
    ::close(up[1]);
    ServerHello hello;
    int rc = 1;
    if (read_all(up[0], hello)) rc = run_caller(hello, down[1], up[0]);
    ::close(down[1]);
    int status = 0;
    (void)::waitpid(child, &status, 0);
    std::fflush(stdout);
    ::_exit(rc);
}
