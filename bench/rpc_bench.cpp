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
//     window of 16: messages and MB per second, ours / gRPC;
//   where one unary round trip of ours spends its time, medians in us:
//     send (call to request datagram handed to the kernel), loopback out,
//     server inbox (datagram taken to handler start), handler, reply
//     (handler end to reply datagram handed to the kernel), loopback back,
//     caller wake-up (reply datagram taken to the call returning). Both
//     processes read the one system-wide monotonic clock; the datagram
//     instants come from a port that stamps each datagram while a traced
//     call is armed, the handler instants from the handler, all written to
//     memory the two processes share.
// ZOR_BENCH_REPS sets the repetitions (default 5); ZOR_BENCH_ONLY=trace,
// unary, calls or stream runs that group alone. A failed call is reported
// on stderr with the number of calls the server's handler answered.
#include "identity/entity.h"
#include "mesh/announce/intake_tables.h"
#include "mesh/config.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_identity.h"
#include "mesh/publish/publish.h"
#include "mesh/inbound.h"
#include "mesh/streams/stream_control.h"
#include "net/udp_transport.h"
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
#include <sys/mman.h>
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

// ---- the round-trip trace: instants in memory shared by both processes ----

std::uint64_t mono_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// The datagrams one process's node sent and took while a traced call was
// armed: instant (monotonic ns) and length, in order.
struct DatagramLog {
    static constexpr std::uint32_t kCapacity = 64;
    struct Entry {
        std::uint64_t ns;
        std::uint32_t len;
        bool sent;
    };
    std::atomic<bool> armed{false};
    std::atomic<std::uint32_t> count{0};
    Entry entries[kCapacity];

    void note(std::size_t len, bool sent) {
        if (!armed.load(std::memory_order_relaxed)) return;
        const std::uint32_t i = count.fetch_add(1, std::memory_order_relaxed);
        if (i < kCapacity) entries[i] = {mono_ns(), static_cast<std::uint32_t>(len), sent};
    }
    void arm() {
        count.store(0, std::memory_order_relaxed);
        armed.store(true, std::memory_order_release);
    }
    // The first entry in the given direction at or after `from` whose
    // length passes `fits`.
    template <class Fits>
    const Entry* first(bool sent, std::uint64_t from, Fits fits) const {
        const std::uint32_t n = std::min(count.load(std::memory_order_acquire), kCapacity);
        for (std::uint32_t i = 0; i < n; ++i)
            if (entries[i].sent == sent && entries[i].ns >= from && fits(entries[i].len)) return &entries[i];
        return nullptr;
    }
};

struct TraceShared {
    DatagramLog caller, server;
    std::atomic<bool> armed{false};  // the handler stamps its instants
    std::atomic<std::uint64_t> handler_start{0}, handler_end{0};
    std::atomic<std::uint64_t> echoes{0};  // calls the echo handler answered
};

TraceShared* trace_shared = nullptr;  // mapped shared before the fork

// The node's kernel socket with every datagram noted in `log`.
class StampingPort final : public net::DatagramPort {
public:
    StampingPort(std::shared_ptr<net::DatagramPort> inner, DatagramLog* log) : inner_(std::move(inner)), log_(log) {}
    const SocketAddr& local_addr() const noexcept override { return inner_->local_addr(); }
    std::optional<Result<size_t, IoError>> try_send(std::span<const uint8_t> datagram, const SocketAddr& to) override {
        auto r = inner_->try_send(datagram, to);
        if (r && *r) log_->note(datagram.size(), true);
        return r;
    }
    std::optional<Result<Received, IoError>> try_recv(std::span<uint8_t> buf) override {
        auto r = inner_->try_recv(buf);
        if (r && *r) log_->note((*r)->len, false);
        return r;
    }
    rt::Task<Result<void, IoError>> wait_readable() override { return inner_->wait_readable(); }
    rt::Task<Result<void, IoError>> wait_writable() override { return inner_->wait_writable(); }
    uint32_t recv_buffer_size() const noexcept override { return inner_->recv_buffer_size(); }
    uint32_t send_buffer_size() const noexcept override { return inner_->send_buffer_size(); }
    int native_handle() const noexcept override { return inner_->native_handle(); }

private:
    std::shared_ptr<net::DatagramPort> inner_;
    DatagramLog* log_;
};

struct ZorEcho : rpc::UnaryHandler {
    static rt::Task<rpc::UnaryHandlerResult> run(rpc::UnaryCall call) {
        trace_shared->echoes.fetch_add(1, std::memory_order_relaxed);
        const bool traced = trace_shared->armed.load(std::memory_order_acquire);
        if (traced) trace_shared->handler_start.store(mono_ns(), std::memory_order_relaxed);
        rpc::RpcResponse r;
        r.body = std::move(call.request.body);
        if (traced) trace_shared->handler_end.store(mono_ns(), std::memory_order_release);
        co_return r;
    }
    rt::Task<rpc::UnaryHandlerResult> call(rpc::UnaryCall c) override { return run(std::move(c)); }
};

// Request body "n size": n chunks of `size` bytes. The sink never waits: a
// full queue (1,024 chunks) is waited out in pauses of 50 us, so the handler
// leaves the server's cores to the pump instead of spinning on them.
struct ZorCount : rpc::StreamHandler {
    static rt::Task<rpc::StreamHandlerResult> run(rpc::StreamCall call, rpc::ResponseSink sink) {
        unsigned long n = 0, size = 0;
        std::sscanf(std::string(call.request.body.view()).c_str(), "%lu %lu", &n, &size);
        const Bytes chunk = Bytes::from_string(std::string(size, 'z'));
        for (unsigned long i = 0; i < n; ++i) {
            while (!sink.send(chunk)) {
                if (sink.is_closed()) co_return rpc::StreamComplete{};
                co_await rt::sleep(std::chrono::microseconds(50));
            }
        }
        co_return rpc::StreamComplete{};
    }
    rt::Task<rpc::StreamHandlerResult> call(rpc::StreamCall c, rpc::ResponseSink sink) override {
        return run(std::move(c), std::move(sink));
    }
};

// A node on 127.0.0.1 whose socket notes its datagrams in `log`.
rt::Task<Result<std::shared_ptr<mesh::MeshNode>, bus::AdapterError>> make_node(DatagramLog* log) {
    std::array<std::uint8_t, 32> psk;
    psk.fill(0x42);
    auto cfg = mesh::MeshNodeConfig::make(SocketAddr::v4({127, 0, 0, 1}, 0), psk);
    cfg.socket_recv_buffer = 4u << 20;
    cfg.socket_send_buffer = 4u << 20;
    // Awaited values are named first (g++ 12 destroys aggregate temporaries
    // of a co_await full-expression twice).
    auto binding = net::UdpTransport::bind(cfg.bind_addr, cfg.socket_recv_buffer, cfg.socket_send_buffer);
    auto bound = co_await std::move(binding);
    if (!bound) co_return Err(bus::AdapterError::connection(bound.error().display()));
    cfg.transport = net::UdpTransport::over(std::make_shared<StampingPort>((*bound)->port(), log));
    auto creating = mesh::MeshNode::create(identity::EntityKeypair::generate(), std::move(cfg));
    co_return co_await std::move(creating);
}

// What the node's reliable streams dropped on receipt and repaired over the
// whole run: a call whose request or reply is dropped waits for its repair.
void print_stream_repair(const char* side, mesh::MeshNode& node) {
    auto& c = *node.inbound()->streams;
    using D = mesh::streams::StreamDrop;
    auto n = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    std::printf("%s streams: dropped out of order beyond the reorder limit %llu, duplicate %llu, beyond the window "
                "%llu; packets retransmitted %llu, NACK packets sent %llu\n",
                side, n(c.drops.get(D::ReorderFull)), n(c.drops.get(D::Duplicate)), n(c.drops.get(D::BeyondWindow)),
                n(c.stats.retransmitted_packets.load()), n(c.stats.nack_packets_sent.load()));
    std::fflush(stdout);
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
    auto made = runtime->block_on(make_node(&trace_shared->server));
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
    print_stream_repair("server", *node);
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
            const auto start = Clock::now();
            while (Clock::now() < until) {
                rpc::RpcCallOptions o;
                const auto sent = Clock::now();
                o.deadline = sent + std::chrono::seconds(1);
                auto r = co_await rpc::dispatch_call(*node, server, "echo", body, o);
                if (!r && failed->fetch_add(1, std::memory_order_relaxed) == 0)
                    std::fprintf(stderr, "rpc_bench: a call made %.1f ms into the run failed: %s\n",
                                 std::chrono::duration<double, std::milli>(sent - start).count(),
                                 r.error().display().c_str());
                if (r) done->fetch_add(1, std::memory_order_relaxed);
            }
        };
        std::vector<rt::JoinHandle<void>> hs;
        const std::uint64_t echoes_before = trace_shared->echoes.load();
        const auto t0 = Clock::now();
        for (int i = 0; i < depth; ++i) hs.push_back(runtime->spawn(loop(node, server, body, until, &done, &failed)));
        for (auto& h : hs) (void)runtime->block_on(h.join());
        if (failed.load() > 0)
            std::fprintf(stderr, "rpc_bench: %lu of %lu calls with %d in flight failed; the server answered %lu\n",
                         static_cast<unsigned long>(failed.load()),
                         static_cast<unsigned long>(failed.load() + done.load()), depth,
                         static_cast<unsigned long>(trace_shared->echoes.load() - echoes_before));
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

// The phases of one traced unary call of `body`, in us: send, loopback
// out, server inbox, handler, reply, loopback back, caller wake-up; nothing
// when the call failed or one of its datagrams was not seen.
std::optional<std::array<double, 7>> traced_call(ZorCaller& zor, const Bytes& body) {
    TraceShared& t = *trace_shared;
    t.handler_start.store(0);
    t.handler_end.store(0);
    t.caller.arm();
    t.server.arm();
    t.armed.store(true, std::memory_order_release);
    const std::uint64_t t0 = mono_ns();
    const bool ok = zor.unary(body);
    const std::uint64_t t7 = mono_ns();
    t.armed.store(false);
    t.caller.armed.store(false);
    t.server.armed.store(false);
    const std::uint64_t hs = t.handler_start.load(), he = t.handler_end.load(std::memory_order_acquire);
    if (!ok || hs == 0 || he < hs) return std::nullopt;
    // The request and the reply are the first datagrams at least as long as
    // the payload after the call starts and after the handler ends; each
    // arrives as the first datagram of its exact length after it left.
    auto carries_body = [&](std::uint32_t len) { return len >= body.size(); };
    const auto* request = t.caller.first(true, t0, carries_body);
    if (!request) return std::nullopt;
    const auto* arrived = t.server.first(false, request->ns, [&](std::uint32_t len) { return len == request->len; });
    const auto* reply = t.server.first(true, he, carries_body);
    if (!arrived || !reply || arrived->ns > hs) return std::nullopt;
    const auto* back = t.caller.first(false, reply->ns, [&](std::uint32_t len) { return len == reply->len; });
    if (!back || back->ns > t7) return std::nullopt;
    auto us = [](std::uint64_t from, std::uint64_t to) { return static_cast<double>(to - from) / 1e3; };
    return std::array<double, 7>{us(t0, request->ns), us(request->ns, arrived->ns), us(arrived->ns, hs),
                                 us(hs, he),          us(he, reply->ns),           us(reply->ns, back->ns),
                                 us(back->ns, t7)};
}

void print_round_trip_breakdown(ZorCaller& zor) {
    static constexpr const char* kPhases[7] = {"send",    "loopback out", "server inbox",   "handler",
                                               "reply",   "loopback back", "caller wake-up"};
    std::printf("-- where one unary round trip of ours spends its time (medians, us)\n");
    for (std::size_t size : {std::size_t{0}, std::size_t{1024}, std::size_t{8000}}) {
        const Bytes body = Bytes::from_string(std::string(size, 'p'));
        std::array<std::vector<double>, 7> phases;
        std::vector<double> totals;
        for (int i = 0; i < 2000; ++i) {
            auto p = traced_call(zor, body);
            if (!p) continue;
            double total = 0;
            for (std::size_t k = 0; k < 7; ++k) {
                phases[k].push_back((*p)[k]);
                total += (*p)[k];
            }
            totals.push_back(total);
        }
        std::printf("round trip, %zu B (%zu traced):", size, totals.size());
        for (std::size_t k = 0; k < 7; ++k) std::printf(" %s %.1f%s", kPhases[k], bench::spread(phases[k]).median, k < 6 ? "," : "");
        std::printf("; total %.1f\n", bench::spread(totals).median);
    }
}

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
        std::mutex mu;
        std::condition_variable cv;
        int live = 0;
        // Slots not yet destroyed. A slot's ClientContext holds a reference
        // to the channel and goes with the completion's closure, on gRPC's
        // callback thread, after the last completion has told this thread
        // it is done. Were that the channel's last reference (the caller
        // dropped its own meanwhile), the channel would be destroyed on the
        // callback thread, which then frees the completion queue it is still
        // draining: a double free at exit. So the wait below also covers
        // every slot's end.
        int slots = 0;
        struct SlotCount {  // first member: ends after the context
            std::mutex* mu;
            std::condition_variable* cv;
            int* slots;
            SlotCount(const SlotCount&) = delete;
            SlotCount& operator=(const SlotCount&) = delete;
            SlotCount(std::mutex* m, std::condition_variable* c, int* n) : mu(m), cv(c), slots(n) {
                std::lock_guard lk(*mu);
                ++*slots;
            }
            ~SlotCount() {
                std::lock_guard lk(*mu);
                if (--*slots == 0) cv->notify_one();
            }
        };
        struct Slot {
            Slot(std::mutex* m, std::condition_variable* c, int* n) : count(m, c, n) {}
            SlotCount count;
            grpc::ClientContext ctx;
            grpc::ByteBuffer resp;
        };
        std::atomic<std::uint64_t> done{0};
        const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
        std::function<void()> start = [&] {
            auto slot = std::make_shared<Slot>(&mu, &cv, &slots);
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
        const double rate = static_cast<double>(done.load()) / std::chrono::duration<double>(Clock::now() - t0).count();
        cv.wait(lk, [&] { return slots == 0; });
        return rate;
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
    auto made = zor.runtime->block_on(make_node(&trace_shared->caller));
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
    // ZOR_BENCH_ONLY=trace|unary|calls|stream runs that group alone.
    const char* only_env = std::getenv("ZOR_BENCH_ONLY");
    const std::string only = only_env ? only_env : "";
    auto runs = [&](const char* group) { return only.empty() || only == group; };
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

    if (runs("trace")) print_round_trip_breakdown(zor);
    std::printf("%-58s%12s%12s %-6s%s\n", "case (ours / gRPC, min/median/max)", "ours", "gRPC", "unit", "ratio");
    for (auto& ref : refs) {
        std::printf("-- against gRPC over %s\n", ref.name);
        for (std::size_t size : {std::size_t{0}, std::size_t{1024}, std::size_t{8000}}) {
            if (!runs("unary")) break;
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
        if (runs("calls")) {
            // ZOR_BENCH_DEPTH sets the calls in flight (default 64).
            const int depth = std::getenv("ZOR_BENCH_DEPTH") ? std::max(1, std::atoi(std::getenv("ZOR_BENCH_DEPTH"))) : 64;
            const std::string payload(1024, 'p');
            const Bytes body = Bytes::copy_from(std::string_view(payload));
            const grpc::ByteBuffer req = GrpcCaller::buffer(payload);
            std::vector<double> ratio, ours_v, ref_v;
            for (int r = 0; r < reps; ++r) {
                double ours = 0, theirs = 0;
                auto run_ours = [&] { ours = zor.throughput(body, depth, 1.0); };
                auto run_ref = [&] { theirs = ref.grpc->throughput(req, depth, 1.0); };
                if (rng() & 1) { run_ours(); run_ref(); } else { run_ref(); run_ours(); }
                ratio.push_back(ours / theirs);
                ours_v.push_back(ours);
                ref_v.push_back(theirs);
            }
            char label[96];
            std::snprintf(label, sizeof label, "unary calls/s, %d in flight, 1 KiB (goal >= 2)", depth);
            print_row(label, ratio, bench::spread(ours_v).median, bench::spread(ref_v).median, "call/s");
        }
        for (unsigned long size : {1024ul, 8000ul}) {
            if (!runs("stream")) break;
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
    std::fflush(stdout);
    print_stream_repair("caller", *zor.node);
    zor.runtime->block_on(zor.node->shutdown());
    return 0;
}

}  // namespace

int main() {
    void* shared = ::mmap(nullptr, sizeof(TraceShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return 1;
    trace_shared = new (shared) TraceShared();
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
