// links: zor_mesh
//
// "RT" datagrams forwarded per second by one node on 127.0.0.1, against the
// same detour through a forwarder that does nothing but move the datagrams.
// Each iteration sends a window of kWindow routed datagrams with one
// sendmmsg from a peer's address and takes them all at the far end with
// recvmmsg, so the ratio ours / reference is what the node's receive path,
// classifier and forwarding (peer check, route lookup, header rewrite in
// place, one send each) cost over the kernel's two trips.
//
//   forward/ours/N    node B (its session with A reached at the sender's
//                     address) forwards N-byte datagrams for node D, whose
//                     route leads to the sink socket
//   forward/relay/N   a thread on a bare socket takes the datagrams with
//                     recvmmsg and passes them on to the sink with sendmmsg:
//                     the transport's datagram ceiling for a forwarder
#include <benchmark/benchmark.h>

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair when a coroutine is inlined into its caller (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "mesh/node.h"
#include "mesh/peer_table.h"
#include "mesh/streams/route_plan.h"
#include "mesh/transport.h"
#include "net/router.h"
#include "net/routing_table.h"
#include "mesh_pair.h"
#include "plain_udp.h"

namespace {

using namespace zor;

constexpr size_t kWindow = 64;
constexpr uint32_t kSocketBuffer = bench::MeshPair::kSocketBuffer;
constexpr uint64_t kFarNode = 0xD00D;

SocketAddr loopback_of(const sockaddr_in& a) { return SocketAddr::v4({127, 0, 0, 1}, ntohs(a.sin_port)); }

sockaddr_in sockaddr_of(const SocketAddr& a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  s.sin_port = htons(a.port);
  return s;
}

// A receive that gives up after a second: a lost datagram ends the run
// instead of hanging it.
void bound_receive(int fd) {
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Routed datagrams of `len` bytes for the far node: the routing header (a
// time to live of 8), then a body.
std::vector<size_t> window_sizes(size_t len) { return std::vector<size_t>(kWindow, len); }
void write_routed(bench::MmsgWindow& w, size_t len) {
  const auto header =
      mesh::streams::encode_routing_header(mesh::streams::RoutingHeader{8, 0, 0, 0, 0, kFarNode});
  for (size_t i = 0; i < kWindow; ++i) {
    auto& d = w.outgoing(i);
    d.assign(len, 0x5A);
    std::copy(header.begin(), header.end(), d.begin());
  }
}

// Node B and its peer A (a pair without heartbeats, so no liveness rule
// touches the session; A never started: only its session at B is used,
// reached at the benchmark's sender socket), and B's route for the far node
// to the sink.
struct Forwarder {
  bench::MeshPair* pair = nullptr;
  int sender = -1, sink = -1;

  bool route(bench::MeshPair& p) {
    pair = &p;
    sender = bench::plain_udp_socket(kSocketBuffer);
    sink = bench::plain_udp_socket(kSocketBuffer);
    bound_receive(sink);
    // A is reached at the sender's address from now on.
    const net::PeerAddr at = net::PeerAddr::udp(loopback_of(bench::bound_addr(sender)));
    const uint64_t a_id = p.a->node_id();
    p.b->peers()->sessions.write(a_id, [&](mesh::SessionEntry& e) { e.addr = at; });
    p.b->peers()->path_index.insert(at, a_id);
    p.b->transport()->router->routes()->add_route(kFarNode,
                                                  net::PeerAddr::udp(loopback_of(bench::bound_addr(sink))));
    return true;
  }

  ~Forwarder() {
    if (sender >= 0) ::close(sender);
    if (sink >= 0) ::close(sink);
  }
};

Forwarder* g_fwd = nullptr;

void count(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kWindow));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kWindow) * state.range(0));
}

void run_windows(benchmark::State& state, bench::MmsgWindow& window) {
  for (auto _ : state) {
    if (!window.round_trip()) {
      state.SkipWithError("datagrams lost");
      break;
    }
    benchmark::DoNotOptimize(window.first_received());
  }
  count(state);
}

void forward_ours(benchmark::State& state) {
  Forwarder& f = *g_fwd;
  const size_t len = static_cast<size_t>(state.range(0));
  bench::MmsgWindow window(f.sender, sockaddr_of(f.pair->b->local_addr()), f.sink, window_sizes(len), 9000);
  write_routed(window, len);
  run_windows(state, window);
}

void forward_relay(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  const int sender = bench::plain_udp_socket(kSocketBuffer), relay = bench::plain_udp_socket(kSocketBuffer),
            sink = bench::plain_udp_socket(kSocketBuffer);
  bound_receive(sink);
  timeval tick{0, 100'000};
  ::setsockopt(relay, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  std::atomic<bool> stop{false};
  // The relay: whatever arrives goes on to the sink, in batches as it came.
  std::thread mover([&] {
    sockaddr_in to = bench::bound_addr(sink);
    std::vector<std::vector<uint8_t>> bufs(kWindow, std::vector<uint8_t>(9000));
    std::vector<iovec> iov(kWindow);
    std::vector<mmsghdr> in(kWindow), out(kWindow);
    for (size_t i = 0; i < kWindow; ++i) {
      iov[i] = iovec{bufs[i].data(), bufs[i].size()};
      in[i].msg_hdr.msg_iov = &iov[i];
      in[i].msg_hdr.msg_iovlen = 1;
    }
    std::vector<iovec> out_iov(kWindow);
    while (!stop.load(std::memory_order_relaxed)) {
      const int k = ::recvmmsg(relay, in.data(), kWindow, MSG_WAITFORONE, nullptr);
      if (k <= 0) continue;
      for (int i = 0; i < k; ++i) {
        out_iov[i] = iovec{bufs[i].data(), in[i].msg_len};
        out[i].msg_hdr = msghdr{};
        out[i].msg_hdr.msg_iov = &out_iov[i];
        out[i].msg_hdr.msg_iovlen = 1;
        out[i].msg_hdr.msg_name = &to;
        out[i].msg_hdr.msg_namelen = sizeof to;
      }
      for (int sent = 0; sent < k;) {
        const int s = ::sendmmsg(relay, out.data() + sent, static_cast<unsigned>(k - sent), 0);
        if (s <= 0) break;
        sent += s;
      }
    }
  });
  {
    bench::MmsgWindow window(sender, bench::bound_addr(relay), sink, window_sizes(len), 9000);
    write_routed(window, len);
    run_windows(state, window);
  }
  stop.store(true);
  mover.join();
  ::close(sender);
  ::close(relay);
  ::close(sink);
}

BENCHMARK(forward_ours)->Name("forward/ours")->Arg(128)->Arg(1200)->UseRealTime();
BENCHMARK(forward_relay)->Name("forward/relay")->Arg(128)->Arg(1200)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  Forwarder f;
  g_fwd = &f;
  bench::MeshPair* pair = nullptr;
  return bench::run_with_pair(
      argc, argv, "mesh_forward_bench", pair, [&](bench::MeshPair& p) { return f.route(p); },
      bench::MeshPairOptions{.heartbeats = false, .start_a = false});
}
