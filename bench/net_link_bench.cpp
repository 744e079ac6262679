// links: zor_bus
//
// Events per second across the point-to-point link, end to end. link/N
// hands one batch of 1000 N-byte events to one adapter's on_batch and polls
// the other adapter until all 1000 have arrived (sealed, sent, received,
// opened, stored, read and released). reference/N is the same work with
// nothing extra: one thread frames the same events into the same full
// packets, seals each with ChaCha20-Poly1305 and sends it over loopback;
// a second thread receives each datagram into one buffer, opens it in place
// and walks its frames; the batch is done when the receiver has seen all
// 1000 events. Run with repetitions and random interleaving; scripts/bench-net
// prints ours / reference per repetition.
#include <benchmark/benchmark.h>

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair when a coroutine is inlined into its caller (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bus/link_adapter.h"
#include "crypto/aead.h"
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

crypto::ChaChaNonce nonce_of(uint64_t counter) {
  crypto::ChaChaNonce n{};
  std::memcpy(n.data() + 4, &counter, sizeof counter);
  return n;
}

void reference(benchmark::State& state) {
  const size_t event_len = static_cast<size_t>(state.range(0));
  const size_t framed = event_len + wire::LENGTH_PREFIX_LEN;
  const size_t per_packet = wire::MAX_PAYLOAD_LEN / framed;
  const crypto::ChaCha20Poly1305 aead(crypto::Key32(std::span<const uint8_t, 32>(filled(7))));
  const int tx = ::zor::bench::plain_udp_socket(8u << 20), rx = ::zor::bench::plain_udp_socket(8u << 20);
  sockaddr_in to{};
  socklen_t len = sizeof to;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&to), &len);
  timeval wake{0, 100'000};  // the receiver looks at `stop` this often when idle
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);

  std::atomic<uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    std::vector<uint8_t> in(wire::MAX_PACKET_LEN);
    uint64_t events = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      const ssize_t n = ::recvfrom(rx, in.data(), in.size(), 0, nullptr, nullptr);
      if (n < static_cast<ssize_t>(wire::HEADER_LEN + wire::TAG_LEN)) continue;
      uint64_t counter = 0;
      std::memcpy(&counter, in.data() + 16, sizeof counter);
      const size_t body = static_cast<size_t>(n) - wire::HEADER_LEN - wire::TAG_LEN;
      const auto tag = std::span<const uint8_t, wire::TAG_LEN>(in.data() + wire::HEADER_LEN + body, wire::TAG_LEN);
      if (!aead.open_in_place(nonce_of(counter), std::span<const uint8_t>(in.data(), 56),
                              std::span<uint8_t>(in.data() + wire::HEADER_LEN, body), tag))
        continue;
      for (size_t off = wire::HEADER_LEN; off + wire::LENGTH_PREFIX_LEN <= wire::HEADER_LEN + body;) {
        uint32_t l = 0;
        std::memcpy(&l, in.data() + off, sizeof l);
        off += wire::LENGTH_PREFIX_LEN + l;
        ++events;
      }
      received.store(events, std::memory_order_release);
    }
  });

  const std::vector<uint8_t> event(event_len, 'e');
  std::vector<uint8_t> out(wire::MAX_PACKET_LEN);
  uint64_t counter = 0, target = 0;
  for (auto _ : state) {
    for (size_t left = kBatch; left > 0;) {
      const size_t k = std::min(left, per_packet);
      left -= k;
      size_t off = wire::HEADER_LEN;
      for (size_t e = 0; e < k; ++e) {
        const uint32_t l = static_cast<uint32_t>(event_len);
        std::memcpy(out.data() + off, &l, sizeof l);
        std::memcpy(out.data() + off + sizeof l, event.data(), event_len);
        off += framed;
      }
      ++counter;
      std::memcpy(out.data() + 16, &counter, sizeof counter);
      const auto t = aead.seal_in_place(nonce_of(counter), std::span<const uint8_t>(out.data(), 56),
                                        std::span<uint8_t>(out.data() + wire::HEADER_LEN, off - wire::HEADER_LEN));
      std::memcpy(out.data() + off, t.data(), t.size());
      ::sendto(tx, out.data(), off + wire::TAG_LEN, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    target += kBatch;
    while (received.load(std::memory_order_acquire) < target) std::this_thread::yield();
  }
  stop.store(true);
  receiver.join();
  ::close(tx);
  ::close(rx);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(link)->Arg(16)->Arg(100)->Arg(1000)->UseRealTime();
BENCHMARK(reference)->Arg(16)->Arg(100)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
