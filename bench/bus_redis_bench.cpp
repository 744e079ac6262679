// links: zor_bus zor_rt zor_base
//
// End-to-end events per second from producer to Redis Streams, against the
// same commands sent by Redis's own client tools, on the same private
// redis-server (URL from ZOR_BENCH_REDIS_URL).
//
//   bus            a bus with the Redis Streams adapter (kShards shards,
//                  default batching) ingests kEvents events from one thread,
//                  flushes and waits until every ingested event has been
//                  dispatched or dropped. Timed from the first ingest to that
//                  point; creating and shutting down the bus lie outside it.
//   redis-cli      the reference: the same MULTI/EXEC blocks (one per batch,
//                  one XADD per event, same keys, fields and records) written
//                  to a file once, then sent over one connection by
//                  `redis-cli --pipe`, timed from its start to its exit.
//   redis-benchmark  a second line: `redis-benchmark -P 1000` sending plain
//                  XADDs of the same size (no transactions).
//
// The three alternate within each repetition and the server is emptied
// before every run, so each starts from the same state. Ratios are ours ÷
// reference throughput (higher is better), min/median/max over the
// repetitions. Client CPU per event is getrusage: the whole bus process over
// the timed span (the producer's ingest included), or the reference child.
//
// The command file comes from one run of the bus whose adapter encodes each
// batch exactly as the Redis adapter does and appends it to the file instead
// of sending it, so its batch sizes are those the bus really forms.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "bus/event_bus.h"
#include "bus/redis_adapter.h"
#include "redis/connection.h"
#include "redis/connection_info.h"
#include "rt/runtime.h"
#include "report.h"

extern char** environ;

namespace {

using zor::bench::cpu_seconds;
using zor::bench::fmt;
using zor::bench::load_average;
using zor::bench::process_cpu_seconds;
using zor::bench::spread;
using zor::bench::Spread;

using namespace zor;
using namespace zor::bus;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kEvents = 200'000;
constexpr uint16_t kShards = 8;
constexpr size_t kPayloads = 512;
// Holds every event of a run even if all of them land in one shard and
// Redis takes none before the last ingest.
constexpr uint64_t kRingCapacity = uint64_t{1} << 18;
constexpr auto kSettleDeadline = std::chrono::seconds(120);
constexpr const char* kPrefix = "zorbench";

std::vector<Bytes> make_payloads() {
  std::vector<Bytes> out;
  for (size_t i = 0; i < kPayloads; ++i) {
    char buf[160];
    const int n = std::snprintf(buf, sizeof buf,
                                R"({"user":"u%05zu","action":"click","page":"/items/%zu","ts":1712345678%03zu})",
                                i * 7919 % 100000, i, i % 1000);
    out.push_back(Bytes::from_string(std::string(buf, static_cast<size_t>(n))));
  }
  return out;
}

rt::Runtime& runtime() {
  static const std::shared_ptr<rt::Runtime> rt = rt::Runtime::create();
  return *rt;
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bus_redis_bench: %s\n", why.c_str());
  std::exit(1);
}



struct Run {
  double events_per_s = 0;
  double cpu_ns_per_event = 0;
};

// Encodes each batch as the Redis adapter would send it and appends the
// MULTI/EXEC block to one buffer; nothing is sent.
class RecordingAdapter final : public Adapter {
 public:
  rt::Task<AdapterResult> init() override { co_return AdapterResult{}; }
  rt::Task<AdapterResult> on_batch(std::shared_ptr<const Batch> batch) override {
    redis::Transaction tx;
    const std::string key = std::string(kPrefix) + ":shard:" + std::to_string(batch->shard_id);
    append_redis_xadds(tx.commands(), *batch, key, std::nullopt);
    const size_t commands = tx.queued() + 2;
    std::string bytes = std::move(tx).finish();
    std::lock_guard g(mu_);
    stream_ += bytes;
    replies_ += commands;
    co_return AdapterResult{};
  }
  rt::Task<AdapterResult> flush() override { co_return AdapterResult{}; }
  rt::Task<AdapterResult> shutdown() override { co_return AdapterResult{}; }
  rt::Task<Result<ShardPollResult, AdapterError>> poll_shard(uint16_t, std::optional<std::string>,
                                                            uint64_t) override {
    co_return ShardPollResult{};
  }
  std::string_view name() const override { return "recording"; }
  rt::Task<bool> is_healthy() override { co_return true; }

  std::string take(size_t& replies) {
    std::lock_guard g(mu_);
    replies = replies_;
    return std::move(stream_);
  }

 private:
  std::mutex mu_;
  std::string stream_;
  size_t replies_ = 0;
};

EventBusConfig bus_config() {
  EventBusConfig config = EventBusConfig::defaults();
  config.num_shards = kShards;
  config.ring_buffer_capacity = kRingCapacity;
  config.backpressure_mode = BackpressureMode::drop_newest();
  return config;
}

// Ingests kEvents, flushes and waits for every event to be dispatched or
// dropped; returns the seconds that took and the events dispatched.
std::pair<double, uint64_t> drive(std::shared_ptr<EventBus> bus) {
  static const std::vector<Bytes> payloads = make_payloads();
  const auto start = Clock::now();
  for (uint64_t i = 0; i < kEvents; ++i) (void)bus->ingest_raw(RawEvent::from_bytes(payloads[i % kPayloads]));
  const auto ingested = Clock::now();
  auto flushed = runtime().block_on(bus->flush());
  const auto flush_done = Clock::now();
  BusStats s = bus->stats();
  const auto deadline = start + kSettleDeadline;
  while (s.events_dispatched + s.events_dropped < s.events_ingested && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    s = bus->stats();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (std::getenv("ZOR_BENCH_PHASES") != nullptr) {
    auto ms = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - start).count(); };
    std::fprintf(stderr, "ingested at %.1f ms, flush returned at %.1f ms, all dispatched at %.1f ms\n", ms(ingested),
                 ms(flush_done), seconds * 1e3);
  }
  auto done = runtime().block_on(EventBus::shutdown(std::move(bus)));
  if (!flushed) die("flush failed: " + flushed.error().display());
  if (s.events_dispatched + s.events_dropped < s.events_ingested) die("events still undispatched at the deadline");
  if (!done) die("bus shutdown failed: " + done.error().display());
  if (s.events_dropped != 0) die("the bus dropped " + std::to_string(s.events_dropped) + " events");
  return {seconds, s.events_dispatched};
}

std::string record_stream(size_t& replies) {
  auto recorder = std::make_shared<RecordingAdapter>();
  auto created = runtime().block_on(EventBus::create_with_adapter(bus_config(), recorder));
  if (!created) die("bus creation failed: " + created.error().display());
  (void)drive(std::move(*created));
  return recorder->take(replies);
}

Run run_bus(const std::string& url) {
  EventBusConfig config = bus_config();
  RedisConfig redis;
  redis.url = url;
  redis.prefix = kPrefix;
  config.adapter = AdapterConfig::redis(std::move(redis));
  auto created = runtime().block_on(EventBus::create(std::move(config)));
  if (!created) die("bus creation failed: " + created.error().display());
  const double cpu_before = process_cpu_seconds();
  auto [seconds, dispatched] = drive(std::move(*created));
  const double cpu = process_cpu_seconds() - cpu_before;
  return {static_cast<double>(dispatched) / seconds, cpu * 1e9 / static_cast<double>(dispatched)};
}

struct Child {
  double seconds = 0;
  double cpu_seconds = 0;
  std::string output;
};

// Runs argv with stdin from `input` (or /dev/null) and returns its wall time,
// CPU time and standard output.
Child run_child(const std::vector<std::string>& args, const std::string& input, const std::string& out_path) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  const auto start = Clock::now();
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) die("cannot start " + args[0]);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid) die("wait4 failed");
  Child c;
  c.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  c.cpu_seconds = cpu_seconds(ru);
  std::ifstream in(out_path);
  std::stringstream ss;
  ss << in.rdbuf();
  c.output = ss.str();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " failed: " + c.output);
  return c;
}

struct Server {
  std::string host;
  std::string port;
};

Run run_redis_cli(const Server& srv, const std::string& stream_path, size_t replies, const std::string& out_path) {
  Child c = run_child({"redis-cli", "-h", srv.host, "-p", srv.port, "--pipe"}, stream_path, out_path);
  // "errors: 0, replies: N" on the last line.
  static const std::regex summary(R"(errors: (\d+), replies: (\d+))");
  std::smatch m;
  if (!std::regex_search(c.output, m, summary) || m[1] != "0" ||
      std::stoull(m[2]) != replies)
    die("redis-cli --pipe did not take the stream cleanly: " + c.output);
  return {static_cast<double>(kEvents) / c.seconds, c.cpu_seconds * 1e9 / static_cast<double>(kEvents)};
}

Run run_redis_benchmark(const Server& srv, const std::string& out_path) {
  // The same fields and about the same sizes as the bus's stored records.
  const std::string record =
      R"({"r":{"user":"u07919","action":"click","page":"/items/117","ts":1712345678117},"t":123456789012,"s":3})";
  Child c = run_child({"redis-benchmark", "-h", srv.host, "-p", srv.port, "-P", "1000", "-n", std::to_string(kEvents),
                       "-q", "XADD", std::string(kPrefix) + ":bench", "*", "d", record, "dedup_id",
                       "5f3a9c0e12d4b7a6:3:12000:417"},
                      "", out_path);
  static const std::regex rate(R"(([0-9.]+) requests per second)");
  std::string last;
  for (auto it = std::sregex_iterator(c.output.begin(), c.output.end(), rate); it != std::sregex_iterator(); ++it)
    last = (*it)[1];
  if (last.empty()) die("redis-benchmark printed no rate: " + c.output);
  return {std::stod(last), c.cpu_seconds * 1e9 / static_cast<double>(kEvents)};
}

void flushall(const redis::Connection& conn) {
  auto r = runtime().block_on(conn.command({"FLUSHALL"}));
  if (!r) die("FLUSHALL failed: " + r.error().display());
}

// The server's own CPU seconds (user + system), from INFO cpu.
double server_cpu_seconds(const redis::Connection& conn) {
  auto r = runtime().block_on(conn.command({"INFO", "cpu"}));
  if (!r) die("INFO failed: " + r.error().display());
  static const std::regex field(R"(used_cpu_(?:user|sys):([0-9.]+))");
  double sum = 0;
  for (auto it = std::sregex_iterator(r->text.begin(), r->text.end(), field); it != std::sregex_iterator(); ++it)
    sum += std::stod((*it)[1]);
  return sum;
}

// Runs f and adds the server's CPU nanoseconds per event over it to `out`.
template <class F>
Run with_server_cpu(const redis::Connection& conn, std::vector<double>& out, F f) {
  flushall(conn);
  const double before = server_cpu_seconds(conn);
  Run r = f();
  out.push_back((server_cpu_seconds(conn) - before) * 1e9 / static_cast<double>(kEvents));
  return r;
}



}  // namespace

int main(int argc, char** argv) {
  const char* url = std::getenv("ZOR_BENCH_REDIS_URL");
  if (url == nullptr || *url == '\0') {
    std::fprintf(stderr, "bus_redis_bench: ZOR_BENCH_REDIS_URL is not set; skipping\n");
    return 0;
  }
  int reps = 5;
  if (argc > 1) reps = std::max(1, std::atoi(argv[1]));
  const bool only_bus = argc > 2 && std::string(argv[2]) == "bus";  // for profiling
  auto info = redis::ConnectionInfo::parse(url);
  if (!info) die("bad URL: " + info.error().display());
  const Server srv{info->host, std::to_string(info->port)};
  auto conn = runtime().block_on(redis::Connection::open(*info));
  if (!conn) die("cannot connect: " + conn.error().display());

  char dir_template[] = "/tmp/zor-redis-bench-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) die("mkdtemp failed");
  const std::string dir = dir_template;
  const std::string stream_path = dir + "/stream.resp";
  const std::string out_path = dir + "/child.out";
  size_t replies = 0;
  size_t stream_bytes = 0;
  if (!only_bus) {
    std::string stream = record_stream(replies);
    stream_bytes = stream.size();
    std::ofstream(stream_path, std::ios::binary) << stream;
  }
  const size_t transactions = only_bus ? 1 : (replies - kEvents) / 2;

  std::printf("bus -> Redis Streams: %llu events per run, %u shards, one producer thread, %d interleaved repetitions;"
              " load average %s\n",
              static_cast<unsigned long long>(kEvents), kShards, reps, load_average().c_str());
  std::printf("command stream: %zu MULTI/EXEC blocks of %.0f events on average, %.1f MB\n", transactions,
              static_cast<double>(kEvents) / static_cast<double>(transactions), static_cast<double>(stream_bytes) / 1e6);
  std::vector<double> bus, cli, bench, r_cli, r_bench, cpu_bus, cpu_cli, cpu_bench, srv_bus, srv_cli, srv_bench;
  for (int rep = 0; rep < reps; ++rep) {
    Run b, c, m;
    auto do_bus = [&] { b = with_server_cpu(*conn, srv_bus, [&] { return run_bus(url); }); };
    auto do_refs = [&] {
      if (only_bus) return;
      c = with_server_cpu(*conn, srv_cli, [&] { return run_redis_cli(srv, stream_path, replies, out_path); });
      m = with_server_cpu(*conn, srv_bench, [&] { return run_redis_benchmark(srv, out_path); });
    };
    if (rep % 2 == 0) {
      do_bus();
      do_refs();
    } else {
      do_refs();
      do_bus();
    }
    bus.push_back(b.events_per_s);
    cpu_bus.push_back(b.cpu_ns_per_event);
    if (only_bus) {
      std::printf("bus %.0f ev/s, client CPU %.0f ns per event, server CPU %.0f ns per event\n", b.events_per_s,
                  b.cpu_ns_per_event, srv_bus.back());
      continue;
    }
    cli.push_back(c.events_per_s);
    bench.push_back(m.events_per_s);
    cpu_cli.push_back(c.cpu_ns_per_event);
    cpu_bench.push_back(m.cpu_ns_per_event);
    r_cli.push_back(b.events_per_s / c.events_per_s);
    r_bench.push_back(b.events_per_s / m.events_per_s);
  }
  flushall(*conn);
  std::remove(stream_path.c_str());
  std::remove(out_path.c_str());
  ::rmdir(dir.c_str());
  if (only_bus) return 0;

  std::printf("%-46s %12s %22s %10s %10s\n", "", "ev/s (med)", "ours/ref min/med/max", "client", "server");
  std::printf("%-46s %12s %22s %10s %10s\n", "", "", "", "CPU ns/ev", "CPU ns/ev");
  std::printf("%-46s %12.0f %22s %10.0f %10.0f\n", "bus ingest+flush+dispatch", spread(bus).median, "",
              spread(cpu_bus).median, spread(srv_bus).median);
  std::printf("%-46s %12.0f %22s %10.0f %10.0f\n", "redis-cli --pipe, same MULTI/EXEC stream", spread(cli).median,
              fmt(spread(r_cli)).c_str(), spread(cpu_cli).median, spread(srv_cli).median);
  std::printf("%-46s %12.0f %22s %10.0f %10.0f\n", "redis-benchmark -P 1000 XADD (no MULTI/EXEC)", spread(bench).median,
              fmt(spread(r_bench)).c_str(), spread(cpu_bench).median, spread(srv_bench).median);
  std::printf("load average at the end: %s\n", load_average().c_str());
  return 0;
}
