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
// open_sodium/N and open_openssl/N copy the same datagrams into blocks of
// the same kind of pool and decrypt the payload where it lies, with the
// nonce and associated data given. Sharing the packets and the pool keeps
// the copy alike for all three: copying between two vectors of its own, a
// reference ran into address-dependent slow copies (up to 5 us for 8 KiB
// on an AMD EPYC host) that made the reference, not the AEAD, look slow.
//
// The wire layer seals and opens payloads shorter than
// crypto::ChaCha20Poly1305Context::kOpenSslFrom through libsodium and
// longer ones through OpenSSL, so of the two references the faster one at
// each size is the ceiling.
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
#include "wire/framing.h"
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

// What every open benchmark opens: kRound data packets of one n-byte event
// with successive counters, built by the wire layer, each with its nonce and
// associated data (the raw references take these as given), and the
// receive pool. All three copy the same packets into a block of the same
// pool and open the payload where it lies, so the copy (which stands for
// the socket's receive) costs them alike and only the opening differs.
struct Received {
  static constexpr size_t kRound = 8;
  std::vector<Bytes> packets;
  std::vector<crypto::ChaChaNonce> nonces;
  std::vector<AssociatedData> ads;
  BufferPool blocks{MAX_PACKET_LEN, 4};
  size_t next = 0;

  explicit Received(size_t n) {
    auto pool = PacketPool::create(bench_key(), kSession, 4);
    const std::vector<Bytes> events = {Bytes::from_vector(std::vector<uint8_t>(n, 0xAB))};
    auto loan = pool->acquire();
    for (size_t i = 0; i < kRound; ++i) {
      packets.push_back(*loan->build(1, 1, events, 0));
      const auto header = packets.back().span().first<HEADER_LEN>();
      const ZorHeader h = ZorHeader::decode(header);
      nonces.push_back(packet_nonce(h.nonce_prefix, h.nonce_counter));
      ads.push_back(associated_data(header));
    }
  }
  // The next packet's index, round and round.
  size_t take() noexcept {
    const size_t i = next;
    next = (next + 1) % kRound;
    return i;
  }
  // A receive block holding packet `i`, as the socket fills one.
  BytesMut receive(size_t i) {
    BytesMut datagram = blocks.acquire();
    datagram.set_filled(packets[i].size());
    std::memcpy(datagram.data(), packets[i].data(), packets[i].size());
    return datagram;
  }
};

void open_wire(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Received r(n);
  // The replay window is cleared once per round so the packets stay fresh
  // (a cost spread over kRound packets; the key stays, so the cipher
  // context stays keyed).
  PacketCipher rx(bench_key(), kSession);
  for (auto _ : state) {
    const size_t i = r.take();
    if (i == 0) rx.rekey(bench_key(), kSession, rx.nonce_counter());
    BytesMut datagram = r.receive(i);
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
  Received r(n);
  const size_t plen = n + LENGTH_PREFIX_LEN;
  for (auto _ : state) {
    const size_t i = r.take();
    BytesMut datagram = r.receive(i);
    uint8_t* payload = datagram.data() + HEADER_LEN;
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(payload, nullptr, payload, plen, payload + plen,
                                                           r.ads[i].data(), r.ads[i].size(), r.nonces[i].data(),
                                                           key.data()) != 0)
      state.SkipWithError("open failed");
    benchmark::DoNotOptimize(datagram.data());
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
  Received r(n);
  const int plen = static_cast<int>(n + LENGTH_PREFIX_LEN);
  EvpContext evp(bench_key(), false);
  for (auto _ : state) {
    const size_t i = r.take();
    BytesMut datagram = r.receive(i);
    uint8_t* payload = datagram.data() + HEADER_LEN;
    int len = 0, tail = 0;
    int ok = EVP_DecryptInit_ex(evp.ctx, nullptr, nullptr, nullptr, r.nonces[i].data());
    ok &= EVP_DecryptUpdate(evp.ctx, nullptr, &len, r.ads[i].data(), static_cast<int>(r.ads[i].size()));
    ok &= EVP_DecryptUpdate(evp.ctx, payload, &len, payload, plen);
    ok &= EVP_CIPHER_CTX_ctrl(evp.ctx, EVP_CTRL_AEAD_SET_TAG, 16, payload + plen);
    ok &= EVP_DecryptFinal_ex(evp.ctx, payload + len, &tail);
    if (ok != 1) state.SkipWithError("EVP open failed");
    benchmark::DoNotOptimize(datagram.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

}  // namespace

// 0 and 64 bytes measure the fixed cost per packet, 8104 bytes the
// per-byte cost of a full packet; 256 and 512 bytes lie either side of the
// length from which the wire layer seals through OpenSSL instead of
// libsodium (crypto::ChaCha20Poly1305Context::kOpenSslFrom).
BENCHMARK(seal_wire)->Arg(0)->Arg(64)->Arg(256)->Arg(512)->Arg(1024)->Arg(8104);
BENCHMARK(seal_sodium)->Arg(0)->Arg(64)->Arg(256)->Arg(512)->Arg(1024)->Arg(8104);
BENCHMARK(seal_openssl)->Arg(0)->Arg(64)->Arg(256)->Arg(512)->Arg(1024)->Arg(8104);
BENCHMARK(open_wire)->Arg(0)->Arg(64)->Arg(256)->Arg(512)->Arg(1024)->Arg(8104);
BENCHMARK(open_sodium)->Arg(0)->Arg(64)->Arg(256)->Arg(512)->Arg(1024)->Arg(8104);
BENCHMARK(open_openssl)->Arg(0)->Arg(64)->Arg(256)->Arg(512)->Arg(1024)->Arg(8104);

BENCHMARK_MAIN();
