// links: zor_wire zor_crypto
//
// Sealing and opening one packet with the wire layer against raw libsodium
// doing the same AEAD work on the same sizes: seal_wire/N builds a data
// packet with one N-byte event (framing, header, counter, seal);
// seal_sodium/N encrypts the N + 4 framed bytes under 56 bytes of
// associated data. open_wire/N parses and opens a received packet whose
// memory is still shared (one copy, as a receive loop sees it);
// open_sodium/N copies and decrypts the same bytes.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include "wire/pool.h"

namespace {

using namespace zor;
using namespace zor::wire;

constexpr uint64_t kSession = 0x1234;

crypto::Key32 bench_key() {
  crypto::Key32 k;
  for (size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<uint8_t>(i);
  return k;
}

void seal_wire(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto pool = PacketPool::create(bench_key(), kSession, 4);
  const std::vector<Bytes> events = {Bytes::from_vector(std::vector<uint8_t>(n, 0xAB))};
  auto loan = pool->acquire();
  for (auto _ : state) {
    auto packet = loan->build(1, 1, events, 0);
    benchmark::DoNotOptimize(packet->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void seal_sodium(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const crypto::Key32 key = bench_key();
  std::vector<uint8_t> buf(n + 4, 0xAB), ad(56, 1), nonce(12, 0), tag(16);
  uint64_t counter = 0;
  for (auto _ : state) {
    std::memcpy(nonce.data() + 4, &counter, 8);
    ++counter;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf.data(), tag.data(), nullptr, buf.data(), buf.size(),
                                                       ad.data(), ad.size(), nullptr, nonce.data(), key.data());
    benchmark::DoNotOptimize(tag.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void open_wire(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto pool = PacketPool::create(bench_key(), kSession, 4);
  const std::vector<Bytes> events = {Bytes::from_vector(std::vector<uint8_t>(n, 0xAB))};
  const Bytes packet = *pool->acquire()->build(1, 1, events, 0);
  PacketCipher rx(bench_key(), kSession);
  for (auto _ : state) {
    auto parsed = ZorHeader::parse(packet);
    auto plain = decrypt_payload(rx, parsed->header.nonce_counter, parsed->header.associated_data(),
                                 std::move(parsed->payload));
    if (!plain) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void open_sodium(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const crypto::Key32 key = bench_key();
  std::vector<uint8_t> sealed(n + 4, 0xAB), ad(56, 1), nonce(12, 0), tag(16), work(n + 4);
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(sealed.data(), tag.data(), nullptr, sealed.data(), sealed.size(),
                                                     ad.data(), ad.size(), nullptr, nonce.data(), key.data());
  for (auto _ : state) {
    std::memcpy(work.data(), sealed.data(), sealed.size());
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(work.data(), nullptr, work.data(), work.size(), tag.data(),
                                                           ad.data(), ad.size(), nonce.data(), key.data()) != 0)
      state.SkipWithError("open failed");
    benchmark::DoNotOptimize(work.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

}  // namespace

BENCHMARK(seal_wire)->Arg(0)->Arg(64)->Arg(1024)->Arg(8104);
BENCHMARK(seal_sodium)->Arg(0)->Arg(64)->Arg(1024)->Arg(8104);
BENCHMARK(open_wire)->Arg(0)->Arg(64)->Arg(1024)->Arg(8104);
BENCHMARK(open_sodium)->Arg(0)->Arg(64)->Arg(1024)->Arg(8104);

BENCHMARK_MAIN();
