// links: zor_bus
//
// Events per second across the point-to-point link, end to end: link/N
// hands one batch of 1000 N-byte events to one adapter's on_batch and polls
// the other adapter until all 1000 have arrived (sealed, sent, received,
// opened, stored, read and released). plain/N is the floor under it: the
// same bytes, framed into the same number of full datagrams, through a
// plain sendto/recvfrom loop without sealing or storage.
#include <benchmark/benchmark.h>

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair when a coroutine is inlined into its caller (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bus/link_adapter.h"
#include "crypto/x25519.h"
#include "plain_udp.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "wire/header.h"

namespace {

using namespace zor;
using namespace zor::bus;

constexpr size_t kBatch = 1000;

std::array<uint8_t, 32> filled(uint8_t v) {
  std::array<uint8_t, 32> a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(v + i);
  return a;
}

struct LinkedPair {
  std::shared_ptr<LinkAdapter> sender, receiver;
};

rt::Task<LinkedPair> connect() {
  const auto kp = crypto::StaticKeypair::from_secret(crypto::Key32(std::span<const uint8_t, 32>(filled(0x40))));
  LinkConfig r;
  r.role = LinkRole::Responder;
  r.bind_addr = SocketAddr::v4({127, 0, 0, 1}, 0);
  r.psk = filled(1);
  std::array<uint8_t, 32> secret{};
  std::copy(kp.secret_key.data(), kp.secret_key.data() + 32, secret.begin());
  r.static_keypair = StaticKeypair(secret, kp.public_key);
  auto receiver = *LinkAdapter::create(r);
  auto pending = rt::spawn(co_await boost::asio::this_coro::executor, receiver->init());
  while (!receiver->local_addr()) co_await rt::sleep(std::chrono::milliseconds(1));

  LinkConfig i;
  i.role = LinkRole::Initiator;
  i.bind_addr = SocketAddr::v4({127, 0, 0, 1}, 0);
  i.peer_addr = SocketAddr::v4({127, 0, 0, 1}, receiver->local_addr()->port);
  i.psk = filled(1);
  i.peer_static_pubkey = kp.public_key;
  auto sender = *LinkAdapter::create(i);
  (void)co_await sender->init();
  (void)co_await pending.join();
  co_return LinkedPair{sender, receiver};
}

rt::Task<void> link_loop(benchmark::State& state, LinkedPair pair, std::shared_ptr<const Batch> batch) {
  std::optional<std::string> cursor;
  for (auto _ : state) {
    if (!co_await pair.sender->on_batch(batch)) {
      state.SkipWithError("on_batch failed");
      break;
    }
    size_t got = 0;
    while (got < kBatch) {
      auto page = co_await pair.receiver->poll_shard(0, cursor, kBatch);
      if (!page || page->events.empty()) {
        co_await rt::yield_now();
        continue;
      }
      got += page->events.size();
      cursor = page->next_id;
    }
  }
}

void link(benchmark::State& state) {
  auto runtime = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
  auto pair = runtime->block_on(connect());
  auto batch = std::make_shared<Batch>();
  for (size_t n = 0; n < kBatch; ++n)
    batch->events.push_back(BufferedEvent{Bytes::from_string(std::string(static_cast<size_t>(state.range(0)), 'e')), 0, 0});
  runtime->block_on(link_loop(state, pair, batch));
  state.SetItemsProcessed(state.iterations() * kBatch);
  (void)runtime->block_on(pair.sender->shutdown());
  (void)runtime->block_on(pair.receiver->shutdown());
}


void plain(benchmark::State& state) {
  const size_t framed = static_cast<size_t>(state.range(0)) + wire::LENGTH_PREFIX_LEN;
  const size_t per_packet = wire::MAX_PAYLOAD_LEN / framed;
  std::vector<size_t> sizes;
  for (size_t left = kBatch; left > 0; left -= std::min(left, per_packet))
    sizes.push_back(wire::HEADER_LEN + wire::TAG_LEN + std::min(left, per_packet) * framed);
  const int a = ::zor::bench::plain_udp_socket(8u << 20), b = ::zor::bench::plain_udp_socket(8u << 20);
  sockaddr_in to{};
  socklen_t len = sizeof to;
  ::getsockname(b, reinterpret_cast<sockaddr*>(&to), &len);
  std::vector<uint8_t> out(wire::MAX_PACKET_LEN, 0x5A), in(wire::MAX_PACKET_LEN);
  for (auto _ : state) {
    for (size_t s : sizes) ::sendto(a, out.data(), s, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    for (size_t i = 0; i < sizes.size(); ++i) ::recvfrom(b, in.data(), in.size(), 0, nullptr, nullptr);
  }
  ::close(a);
  ::close(b);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(link)->Arg(16)->Arg(100)->Arg(1000)->UseRealTime();
BENCHMARK(plain)->Arg(16)->Arg(100)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
