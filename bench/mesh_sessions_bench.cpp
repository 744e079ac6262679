// links: zor_mesh
//
// What idle sessions and streams cost, and whether many peers reach one
// node: one hub node and N peer nodes on 127.0.0.1 in one process, sharing
// one runtime. Heap in use (glibc mallinfo2: every arena's allocated chunks
// plus mmapped blocks) is read at four points and the deltas divided out:
//
//   per node          N + 1 nodes created and started, no session yet
//   per session end   every peer connected to the hub, then left idle
//                     (two ends per session: the peer's and the hub's)
//   per stream end    one reliable stream per session opened by the peer
//                     and one event sent on it, delivered and acknowledged,
//                     then left idle (two ends per stream)
//
// beside the goals (session end <= 32 kB, stream end <= 4 kB), then every
// peer and the hub exchange one event each way. The first line of output
// says how many of the N peers connected; a peer that did not counts as a
// failure (exit status 1). Then where handshake datagrams were dropped: the
// hub's and the peers' session-layer counters by reason, the hub's routed
// handshake counters, and the kernel's UDP buffer drops over the connects
// (/proc/net/snmp: system-wide, so other traffic on the machine counts too).
//
// Usage: mesh_sessions_bench [--peers N] [--workers W] [--accept]
//   --peers    peers (default 1024)
//   --workers  runtime worker threads (default 4)
//   --accept   the hub accepts each peer by node id before it starts
//              (connect/accept) instead of taking routed handshakes sent
//              straight to its address after start (connect_via)
#include <benchmark/benchmark.h>

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair when a coroutine is inlined into its caller (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <malloc.h>
#include <sys/resource.h>

#include <array>
#include <chrono>
#include <fstream>
#include <sstream>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "identity/entity.h"
#include "mesh/config.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/connect/routed_handshake.h"
#include "mesh/nat_state.h"
#include "mesh/peer_table.h"
#include "mesh/transport.h"
#include "net/peer_session.h"
#include "net/session/session_socket.h"
#include "report.h"
#include "rt/runtime.h"

namespace {

using namespace zor;
using Clock = std::chrono::steady_clock;

size_t heap_in_use() {
  ::malloc_trim(0);
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

mesh::MeshNodeConfig node_config() {
  std::array<uint8_t, 32> psk;
  psk.fill(0x42);
  return mesh::MeshNodeConfig::make(SocketAddr::v4({127, 0, 0, 1}, 0), psk);
}

// Lets the nodes' follow-up traffic (announcements, acknowledgements, the
// first beacons) finish, so the reading after it is of idle state.
void settle(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

template <class F>
bool wait_until(F&& f, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

// The kernel's UDP counters RcvbufErrors and SndbufErrors (datagrams dropped
// for a full socket buffer, every socket of the machine); zeros when
// /proc/net/snmp cannot be read.
std::array<unsigned long long, 2> kernel_udp_buffer_drops() {
  std::ifstream in("/proc/net/snmp");
  std::string names, values, line;
  while (std::getline(in, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (names.empty()) {
      names = line;
    } else {
      values = line;
      break;
    }
  }
  std::istringstream n(names), v(values);
  std::string name, value;
  std::array<unsigned long long, 2> out{};
  while (n >> name && v >> value) {
    if (name == "RcvbufErrors") out[0] = std::strtoull(value.c_str(), nullptr, 10);
    if (name == "SndbufErrors") out[1] = std::strtoull(value.c_str(), nullptr, 10);
  }
  return out;
}

// A session layer's handshake drops, by reason, as one line.
std::string handshake_drops(const net::session::SessionDropStats& d, uint64_t repeated) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "%llu paced (%llu by the shared budget), %llu unclaimed, %llu unread, %llu answers not sent, "
                "%llu answers repeated",
                (unsigned long long)d.paced, (unsigned long long)d.paced_shared, (unsigned long long)d.unclaimed,
                (unsigned long long)d.unread, (unsigned long long)d.reply_failed, (unsigned long long)repeated);
  return buf;
}

// Takes every event waiting on any of the node's shards; how many.
size_t take_all(const mesh::MeshNode& n) {
  size_t got = 0;
  for (uint16_t shard = 0; shard < n.core()->shard_count; ++shard) {
    auto page = n.poll_shard(shard, 4096);
    if (page) got += page->events.size();
  }
  return got;
}

}  // namespace

int main(int argc, char** argv) {
  size_t peers = 1024;
  size_t workers = 4;
  bool use_accept = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--peers") && i + 1 < argc) {
      peers = std::strtoull(argv[++i], nullptr, 10);
    } else if (!std::strcmp(argv[i], "--workers") && i + 1 < argc) {
      workers = std::strtoull(argv[++i], nullptr, 10);
    } else if (!std::strcmp(argv[i], "--accept")) {
      use_accept = true;
    } else {
      std::fprintf(stderr, "usage: %s [--peers N] [--workers W] [--accept]\n", argv[0]);
      return 2;
    }
  }
  if (peers == 0) peers = 1;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // Two sockets per node.
  struct rlimit nofile {};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }

  auto runtime = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = workers});
  const size_t m0 = heap_in_use();

  std::shared_ptr<mesh::MeshNode> hub;
  std::vector<std::shared_ptr<mesh::MeshNode>> nodes;
  {
    auto made = runtime->block_on(mesh::MeshNode::create(identity::EntityKeypair::generate(), node_config()));
    if (!made) {
      std::fprintf(stderr, "hub: %s\n", made.error().display().c_str());
      return 1;
    }
    hub = *made;
  }
  for (size_t i = 0; i < peers; ++i) {
    auto made = runtime->block_on(mesh::MeshNode::create(identity::EntityKeypair::generate(), node_config()));
    if (!made) {
      std::fprintf(stderr, "peer %zu: %s\n", i, made.error().display().c_str());
      return 1;
    }
    nodes.push_back(*made);
  }

  // The connects, all at once.
  const auto kernel0 = kernel_udp_buffer_drops();
  const auto t0 = Clock::now();
  std::vector<rt::JoinHandle<Result<void, bus::AdapterError>>> calls;
  std::vector<rt::JoinHandle<Result<SocketAddr, bus::AdapterError>>> accepts;
  if (use_accept) {
    for (auto& n : nodes) accepts.push_back(runtime->spawn(hub->accept(n->node_id())));
  } else {
    (void)hub->start();
  }
  for (auto& n : nodes) (void)n->start();
  const size_t m1 = heap_in_use();

  const auto hub_addr = hub->local_addr();
  const auto hub_key = hub->core()->static_keys.public_key;
  const auto hub_id = hub->node_id();
  for (auto& n : nodes) {
    if (use_accept) {
      calls.push_back(runtime->spawn(n->connect(hub_addr, hub_key, hub_id)));
    } else {
      calls.push_back(runtime->spawn([](std::shared_ptr<mesh::MeshNode> n, SocketAddr a, std::array<uint8_t, 32> k,
                                        uint64_t id) -> rt::Task<Result<void, bus::AdapterError>> {
        auto r = co_await n->connect_via(a, k, id);
        if (!r) co_return Err(std::move(r.error()));
        co_return Result<void, bus::AdapterError>{};
      }(n, hub_addr, hub_key, hub_id)));
    }
  }
  size_t connected = 0;
  std::string first_error;
  for (auto& c : calls) {
    auto r = runtime->block_on(c.join());
    if (r && *r) {
      ++connected;
    } else if (first_error.empty()) {
      first_error = r ? (*r).error().display() : std::string("join failed");
    }
  }
  for (auto& a : accepts) (void)runtime->block_on(a.join());
  if (use_accept) (void)hub->start();
  const double connect_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("load average: %s\n", bench::load_average().c_str());
  std::printf("%zu of %zu peers connected to one node (%s) in %.1f s%s%s\n", connected, peers,
              use_accept ? "connect/accept" : "connect_via", connect_s, first_error.empty() ? "" : "; first error: ",
              first_error.c_str());

  {
    const auto kernel1 = kernel_udp_buffer_drops();
    const auto& socket = *hub->transport()->socket;
    std::printf("hub's handshake datagrams: %s\n", handshake_drops(socket.drops(), socket.replies_sent()).c_str());
    net::session::SessionDropStats sum;
    uint64_t repeated = 0;
    for (auto& n : nodes) {
      const auto d = n->transport()->socket->drops();
      sum.paced += d.paced;
      sum.paced_shared += d.paced_shared;
      sum.unclaimed += d.unclaimed;
      sum.unread += d.unread;
      sum.reply_failed += d.reply_failed;
      repeated += n->transport()->socket->replies_sent();
    }
    std::printf("peers' handshake datagrams: %s\n", handshake_drops(sum, repeated).c_str());
    const auto& c = hub->nat()->routed->counters;
    std::printf("hub's routed handshakes: %llu answered, %llu paced, %llu replayed, %llu unread, %llu installs refused, "
                "%llu rolled back, %llu answers repeated\n",
                (unsigned long long)c.answers_sent.load(), (unsigned long long)c.handshake_paced_drops.load(),
                (unsigned long long)c.replayed_first_messages.load(), (unsigned long long)c.read_failures.load(),
                (unsigned long long)c.installs_refused.load(), (unsigned long long)c.rollbacks.load(),
                (unsigned long long)c.answers_repeated.load());
    std::printf("kernel UDP buffer drops over the connects (whole machine): %llu receive, %llu send\n",
                kernel1[0] - kernel0[0], kernel1[1] - kernel0[1]);
  }
  settle(std::chrono::milliseconds(1500));
  const size_t m2 = heap_in_use();

  // One reliable stream per session, one event on it.
  constexpr uint64_t kStream = 0x5157;
  size_t streams_sent = 0;
  for (auto& n : nodes) {
    auto h = n->open_stream(hub_id, kStream, mesh::streams::StreamOpenConfig{.reliable = true});
    if (!h) continue;
    std::vector<Bytes> one{Bytes::copy_from(std::string_view("stream event"))};
    auto sent = runtime->block_on(n->send_on_stream(*h, std::move(one)));
    if (sent) ++streams_sent;
  }
  auto hub_streams = [&] {
    size_t k = 0;
    for (auto& n : nodes) {
      auto s = hub->peers()->session_of(n->node_id());
      if (s && s->find_stream(kStream)) ++k;
    }
    return k;
  };
  (void)wait_until([&] { return hub_streams() >= streams_sent; }, std::chrono::seconds(60));
  // Take the stream events so that nothing is held for a reader.
  size_t polled = 0;
  (void)wait_until(
      [&] {
        polled += take_all(*hub);
        return polled >= streams_sent;
      },
      std::chrono::seconds(30));
  settle(std::chrono::milliseconds(1500));
  const size_t m3 = heap_in_use();

  const double per_node = static_cast<double>(m1 - m0) / static_cast<double>(peers + 1);
  const double per_session_end =
      connected ? (static_cast<double>(m2) - static_cast<double>(m1)) / (2.0 * static_cast<double>(connected)) : 0;
  const double per_stream_end =
      streams_sent ? (static_cast<double>(m3) - static_cast<double>(m2)) / (2.0 * static_cast<double>(streams_sent))
                   : 0;
  std::printf("%-44s%12s%12s\n", "heap in use (mallinfo2)", "bytes", "goal");
  std::printf("%-44s%12.0f%12s\n", "per node (started, no session)", per_node, "-");
  std::printf("%-44s%12.0f%12s\n", "per idle session end", per_session_end, "32768");
  std::printf("%-44s%12.0f%12s   (%zu streams)\n", "per idle reliable stream end", per_stream_end, "4096",
              streams_sent);

  // The hub answers every peer on the same stream.
  first_error.clear();
  for (auto& n : nodes) {
    auto h = hub->open_stream(n->node_id(), kStream, mesh::streams::StreamOpenConfig{.reliable = true});
    if (!h) continue;
    std::vector<Bytes> one{Bytes::copy_from(std::string_view("down"))};
    if (auto r = runtime->block_on(hub->send_on_stream(*h, std::move(one))); !r && first_error.empty())
      first_error = r.error().display();
  }
  size_t peers_got = 0;
  for (auto& n : nodes) {
    if (wait_until([&] { return take_all(*n) > 0; }, std::chrono::seconds(10))) ++peers_got;
  }
  std::printf("events: %zu of %zu peers reached the hub, the hub reached %zu of %zu peers%s%s\n", polled, peers,
              peers_got, peers, first_error.empty() ? "" : "; first error: ", first_error.c_str());

  for (auto& n : nodes) runtime->block_on(n->shutdown());
  runtime->block_on(hub->shutdown());
  return connected == peers && polled >= peers && peers_got == peers ? 0 : 1;
}
