// links: zor_net
//
// Datagrams per second through UdpTransport against a plain blocking
// sendto/recvfrom loop on the same loopback path. transport/N: one
// coroutine sends an N-byte datagram with send_raw and takes it back with
// recv_from (each on its own transport, as two peers would); plain/N does
// the same with two ordinary sockets and no runtime. Both move one datagram
// per iteration, so the ratio is the transport's cost per datagram.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "net/udp_transport.h"
#include "plain_udp.h"
#include "rt/runtime.h"

namespace {

using namespace zor;

constexpr uint32_t kSocketBuffer = 4u << 20;

SocketAddr loopback() { return SocketAddr::v4({127, 0, 0, 1}, 0); }

rt::Task<void> ping_loop(benchmark::State& state, std::shared_ptr<net::UdpTransport> a,
                         std::shared_ptr<net::UdpTransport> b, Bytes datagram) {
  const auto to = b->local_addr();
  for (auto _ : state) {
    auto sent = co_await a->send_raw(datagram, to);
    auto got = co_await b->recv_from();
    if (!sent || !got) {
      state.SkipWithError("transport failed");
      break;
    }
    benchmark::DoNotOptimize(got->data.data());
  }
}

void transport(benchmark::State& state) {
  auto runtime = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1});
  auto a = net::UdpTransport::bind(runtime->executor(), loopback(), kSocketBuffer, kSocketBuffer);
  auto b = net::UdpTransport::bind(runtime->executor(), loopback(), kSocketBuffer, kSocketBuffer);
  const Bytes datagram = Bytes::copy_from(std::vector<uint8_t>(static_cast<size_t>(state.range(0)), 0x5A));
  runtime->block_on(ping_loop(state, *a, *b, datagram));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}


void plain(benchmark::State& state) {
  const int a = ::zor::bench::plain_udp_socket(kSocketBuffer), b = ::zor::bench::plain_udp_socket(kSocketBuffer);
  sockaddr_in to{};
  socklen_t len = sizeof to;
  ::getsockname(b, reinterpret_cast<sockaddr*>(&to), &len);
  std::vector<uint8_t> out(static_cast<size_t>(state.range(0)), 0x5A), in(8192);
  for (auto _ : state) {
    if (::sendto(a, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 ||
        ::recvfrom(b, in.data(), in.size(), 0, nullptr, nullptr) < 0) {
      state.SkipWithError("socket failed");
      break;
    }
    benchmark::DoNotOptimize(in.data());
  }
  ::close(a);
  ::close(b);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(transport)->Arg(64)->Arg(1024)->Arg(8192)->UseRealTime();
BENCHMARK(plain)->Arg(64)->Arg(1024)->Arg(8192)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
