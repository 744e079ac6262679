// links: zor_net
//
// Datagrams per second through UdpTransport against the same loopback work
// done with bare sockets. Each pair moves the same datagrams, so the ratio
// ours / reference is the transport's cost per datagram.
//
//   ping/ours/N    one coroutine sends an N-byte datagram and takes it back
//                  (each on its own transport, as two peers would),
//                  releasing it before the next; as the session layer does,
//                  each side tries at once (try_send_raw, try_recv_from)
//                  and awaits send_raw / recv_from only when that finds the
//                  socket full or empty
//   ping/plain/N   the same with two blocking sockets, sendto and recvfrom
//                  (which also reads the sender's address), no runtime
//   stream/ours/N  windows of kWindow datagrams: the window handed over
//                  with try_send_batch (send_batch_within for what a full
//                  socket left), then taken with try_recv_batch / recv_batch,
//                  each datagram in its own pooled block (the window keeps
//                  the receiver's buffer from overflowing, so nothing is
//                  lost); the transports use every batched path the kernel
//                  offers
//   stream/mmsg/N  the same windows with one sendmmsg and one recvmmsg each
//   stream/offload/N the same windows sent with UDP_SEGMENT and received
//                  with UDP_GRO into 64 KiB buffers (nothing split out): the
//                  ceiling for a datagram stream on this kernel
#include <benchmark/benchmark.h>

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair when a coroutine is inlined into its caller (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "net/udp_transport.h"
#include "plain_udp.h"
#include "window_loop.h"
#include "rt/runtime.h"

namespace {

using namespace zor;

constexpr uint32_t kSocketBuffer = 4u << 20;
constexpr size_t kWindow = 64;

SocketAddr loopback() { return SocketAddr::v4({127, 0, 0, 1}, 0); }

struct TransportPair {
  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1});
  std::shared_ptr<net::UdpTransport> a = bind(), b = bind();

  std::shared_ptr<net::UdpTransport> bind() {
    auto t = net::UdpTransport::bind(runtime->executor(), loopback(), kSocketBuffer, kSocketBuffer);
    return t ? *t : nullptr;
  }
};

Bytes filled(benchmark::State& state) {
  return Bytes::copy_from(std::vector<uint8_t>(static_cast<size_t>(state.range(0)), 0x5A));
}

void count(benchmark::State& state, int64_t datagrams) {
  state.SetItemsProcessed(datagrams);
  state.SetBytesProcessed(datagrams * state.range(0));
}

rt::Task<void> ping_loop(benchmark::State& state, std::shared_ptr<net::UdpTransport> a,
                         std::shared_ptr<net::UdpTransport> b, Bytes datagram) {
  const auto to = b->local_addr();
  for (auto _ : state) {
    auto sent = a->try_send_raw(datagram, to);
    if (!sent) sent = co_await a->send_raw(datagram, to);
    auto got = b->try_recv_from();
    if (!got) got = co_await b->recv_from();
    if (!*sent || !*got) {
      state.SkipWithError("transport failed");
      break;
    }
    benchmark::DoNotOptimize((*got)->data.data());
  }
}

void ping_ours(benchmark::State& state) {
  TransportPair p;
  p.runtime->block_on(ping_loop(state, p.a, p.b, filled(state)));
  count(state, state.iterations());
}

void ping_plain(benchmark::State& state) {
  const int a = bench::plain_udp_socket(kSocketBuffer), b = bench::plain_udp_socket(kSocketBuffer);
  const sockaddr_in to = bench::bound_addr(b);
  std::vector<uint8_t> out(static_cast<size_t>(state.range(0)), 0x5A), in(net::RECV_BUFFER_CAPACITY);
  sockaddr_in from{};
  for (auto _ : state) {
    socklen_t from_len = sizeof from;
    if (::sendto(a, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0 ||
        ::recvfrom(b, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len) < 0) {
      state.SkipWithError("socket failed");
      break;
    }
    benchmark::DoNotOptimize(in.data());
  }
  ::close(a);
  ::close(b);
  count(state, state.iterations());
}

rt::Task<void> stream_loop(benchmark::State& state, std::shared_ptr<net::UdpTransport> a,
                           std::shared_ptr<net::UdpTransport> b, Bytes datagram) {
  const std::vector<net::OutDatagram> window(kWindow, net::OutDatagram{datagram, b->local_addr()});
  std::vector<net::Datagram> got(kWindow);
  for (auto _ : state) {
    const net::BatchSent sent = a->try_send_batch(window);
    if (sent.error) {
      state.SkipWithError("send failed");
      co_return;
    }
    if (sent.taken < kWindow) {
      std::vector<net::OutDatagram> rest(window.begin() + static_cast<std::ptrdiff_t>(sent.taken), window.end());
      const std::vector<Result<void, net::SendError>> waited = co_await a->send_batch_within(std::move(rest));
      for (const auto& r : waited) {
        if (!r) {
          state.SkipWithError("send failed");
          co_return;
        }
      }
    }
    for (size_t n = 0; n < kWindow;) {
      const std::span<net::Datagram> room(got.data() + n, kWindow - n);
      auto r = b->try_recv_batch(room);
      if (r && *r == 0) r = co_await b->recv_batch(room);
      if (!r) {
        state.SkipWithError("receive failed");
        co_return;
      }
      n += *r;
    }
    benchmark::DoNotOptimize(got[0].data.data());
  }
}

void stream_ours(benchmark::State& state) {
  TransportPair p;
  p.runtime->block_on(stream_loop(state, p.a, p.b, filled(state)));
  count(state, state.iterations() * static_cast<int64_t>(kWindow));
}

void stream_mmsg(benchmark::State& state) {
  const int a = bench::plain_udp_socket(kSocketBuffer), b = bench::plain_udp_socket(kSocketBuffer);
  bench::MmsgWindow window(a, b, std::vector<size_t>(kWindow, static_cast<size_t>(state.range(0))),
                           net::RECV_BUFFER_CAPACITY);
  bench::run_window(state, window, a, b);
  count(state, state.iterations() * static_cast<int64_t>(kWindow));
}

void stream_offload(benchmark::State& state) {
  const int a = bench::plain_udp_socket(kSocketBuffer), b = bench::plain_udp_socket(kSocketBuffer);
  bench::OffloadWindow window(a, b, kWindow, static_cast<size_t>(state.range(0)));
  if (!window.ok()) state.SkipWithError("no UDP_GRO here");
  bench::run_window(state, window, a, b);
  count(state, state.iterations() * static_cast<int64_t>(kWindow));
}

BENCHMARK(ping_ours)->Name("ping/ours")->Arg(64)->Arg(1024)->Arg(8192)->UseRealTime();
BENCHMARK(ping_plain)->Name("ping/plain")->Arg(64)->Arg(1024)->Arg(8192)->UseRealTime();
BENCHMARK(stream_ours)->Name("stream/ours")->Arg(64)->Arg(1024)->Arg(8192)->UseRealTime();
BENCHMARK(stream_mmsg)->Name("stream/mmsg")->Arg(64)->Arg(1024)->Arg(8192)->UseRealTime();
BENCHMARK(stream_offload)->Name("stream/offload")->Arg(64)->Arg(1024)->Arg(8192)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
