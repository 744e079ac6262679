// links: zor_wire zor_crypto OpenSSL::Crypto
//
// Sealing and opening one packet with the wire layer against two raw
// ChaCha20-Poly1305 libraries doing the same AEAD work on the same sizes:
// seal_wire/N builds a data packet with one N-byte event (framing, header,
// counter, seal); seal_sodium/N and seal_openssl/N encrypt the N + 4 framed
// bytes under 56 bytes of associated data with a fresh nonce. open_wire/N
// is a session's receive path: the datagram lands in a pooled block (the
// copy stands for the socket's receive), its header is decoded and
// checked, and it is opened where it lies (open_sealed_in_place), the
// block going back to the pool when the opened payload is dropped;
// open_sodium/N and open_openssl/N copy the same whole datagram and
// decrypt its payload.
//
// Each reference stands alone: it initialises its library itself
// (sodium_init picks libsodium's fastest ChaCha20 code, which otherwise
// happens only once the wire layer's first call has run), so its speed does
// not depend on which benchmark ran before it. The OpenSSL references keep
// one cipher context with the key set, and per packet set only the nonce,
// the fastest way EVP offers for many packets under one key.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/buffer_pool.h"
#include "wire/pool.h"
#include "wire/receive.h"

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
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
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
  // A few packets with successive counters, opened in turn; the replay
  // window is cleared once per round so they stay fresh (a cost spread
  // over kRound packets).
  constexpr size_t kRound = 8;
  std::vector<Bytes> packets;
  {
    auto loan = pool->acquire();
    for (size_t i = 0; i < kRound; ++i) packets.push_back(*loan->build(1, 1, events, 0));
  }
  PacketCipher rx(bench_key(), kSession);
  BufferPool blocks(MAX_PACKET_LEN, 4);
  size_t next = 0;
  for (auto _ : state) {
    if (next == kRound) {
      next = 0;
      rx.rekey(bench_key(), kSession, rx.nonce_counter());
    }
    const Bytes& packet = packets[next++];
    BytesMut datagram = blocks.acquire();
    datagram.set_filled(packet.size());
    std::memcpy(datagram.data(), packet.data(), packet.size());
    const ZorHeader h = ZorHeader::decode(datagram.span().first<HEADER_LEN>());
    if (h.magic != MAGIC || h.version != VERSION || h.payload_len > MAX_PAYLOAD_LEN ||
        h.event_count > MAX_EVENTS_PER_PACKET || (h.flags & (FLAG_HANDSHAKE | FLAG_HEARTBEAT)))
      state.SkipWithError("bad header");
    auto plain = open_sealed_in_place(rx, h, std::move(datagram));
    if (!plain) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void open_sodium(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  const size_t n = static_cast<size_t>(state.range(0));
  const crypto::Key32 key = bench_key();
  // The whole datagram is copied (header || ciphertext || tag), as the
  // receive path's block is filled; the payload is opened in the copy.
  std::vector<uint8_t> sealed(n + 4, 0xAB), ad(56, 1), nonce(12, 0), tag(16);
  std::vector<uint8_t> datagram(HEADER_LEN + sealed.size() + TAG_LEN, 0), work(datagram.size());
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(sealed.data(), tag.data(), nullptr, sealed.data(), sealed.size(),
                                                     ad.data(), ad.size(), nullptr, nonce.data(), key.data());
  std::memcpy(datagram.data() + HEADER_LEN, sealed.data(), sealed.size());
  std::memcpy(datagram.data() + HEADER_LEN + sealed.size(), tag.data(), TAG_LEN);
  for (auto _ : state) {
    std::memcpy(work.data(), datagram.data(), datagram.size());
    uint8_t* payload = work.data() + HEADER_LEN;
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(payload, nullptr, payload, sealed.size(),
                                                           payload + sealed.size(), ad.data(), ad.size(),
                                                           nonce.data(), key.data()) != 0)
      state.SkipWithError("open failed");
    benchmark::DoNotOptimize(work.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// One EVP ChaCha20-Poly1305 context with the key installed; freed on scope exit.
struct EvpContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EvpContext(const crypto::Key32& key, bool encrypt) {
    const int ok = encrypt ? EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr)
                           : EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
    if (ok != 1) std::abort();
  }
  ~EvpContext() { EVP_CIPHER_CTX_free(ctx); }
  EvpContext(const EvpContext&) = delete;
  EvpContext& operator=(const EvpContext&) = delete;
};

void seal_openssl(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  EvpContext evp(bench_key(), true);
  std::vector<uint8_t> buf(n + 4, 0xAB), ad(56, 1), nonce(12, 0), tag(16);
  uint64_t counter = 0;
  for (auto _ : state) {
    std::memcpy(nonce.data() + 4, &counter, 8);
    ++counter;
    int len = 0, tail = 0;
    int ok = EVP_EncryptInit_ex(evp.ctx, nullptr, nullptr, nullptr, nonce.data());
    ok &= EVP_EncryptUpdate(evp.ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
    ok &= EVP_EncryptUpdate(evp.ctx, buf.data(), &len, buf.data(), static_cast<int>(buf.size()));
    ok &= EVP_EncryptFinal_ex(evp.ctx, buf.data() + len, &tail);
    ok &= EVP_CIPHER_CTX_ctrl(evp.ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
    if (ok != 1) state.SkipWithError("EVP seal failed");
    benchmark::DoNotOptimize(tag.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void open_openssl(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> sealed(n + 4, 0xAB), ad(56, 1), nonce(12, 0), tag(16);
  {
    EvpContext seal(bench_key(), true);
    int len = 0, tail = 0;
    EVP_EncryptInit_ex(seal.ctx, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(seal.ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
    EVP_EncryptUpdate(seal.ctx, sealed.data(), &len, sealed.data(), static_cast<int>(sealed.size()));
    EVP_EncryptFinal_ex(seal.ctx, sealed.data() + len, &tail);
    EVP_CIPHER_CTX_ctrl(seal.ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
  }
  std::vector<uint8_t> datagram(HEADER_LEN + sealed.size() + TAG_LEN, 0), work(datagram.size());
  std::memcpy(datagram.data() + HEADER_LEN, sealed.data(), sealed.size());
  std::memcpy(datagram.data() + HEADER_LEN + sealed.size(), tag.data(), TAG_LEN);
  EvpContext evp(bench_key(), false);
  for (auto _ : state) {
    std::memcpy(work.data(), datagram.data(), datagram.size());
    uint8_t* payload = work.data() + HEADER_LEN;
    const int plen = static_cast<int>(sealed.size());
    int len = 0, tail = 0;
    int ok = EVP_DecryptInit_ex(evp.ctx, nullptr, nullptr, nullptr, nonce.data());
    ok &= EVP_DecryptUpdate(evp.ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
    ok &= EVP_DecryptUpdate(evp.ctx, payload, &len, payload, plen);
    ok &= EVP_CIPHER_CTX_ctrl(evp.ctx, EVP_CTRL_AEAD_SET_TAG, 16, payload + plen);
    ok &= EVP_DecryptFinal_ex(evp.ctx, payload + len, &tail);
    if (ok != 1) state.SkipWithError("EVP open failed");
    benchmark::DoNotOptimize(work.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

}  // namespace

// 0 and 64 bytes measure the fixed cost per packet, 8104 bytes the
// per-byte cost of a full packet.
BENCHMARK(seal_wire)->Arg(0)->Arg(64)->Arg(1024)->Arg(8104);
BENCHMARK(seal_sodium)->Arg(0)->Arg(64)->Arg(1024)->Arg(8104);
BENCHMARK(seal_openssl)->Arg(0)->Arg(64)->Arg(1024)->Arg(8104);
BENCHMARK(open_wire)->Arg(0)->Arg(64)->Arg(1024)->Arg(8104);
BENCHMARK(open_sodium)->Arg(0)->Arg(64)->Arg(1024)->Arg(8104);
BENCHMARK(open_openssl)->Arg(0)->Arg(64)->Arg(1024)->Arg(8104);

BENCHMARK_MAIN();
