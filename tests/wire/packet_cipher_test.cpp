// The packet seal and open path (builders, PacketCipher, the receive steps)
// against bare libsodium, over event sizes from nothing to a full packet.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "crypto/aead_context.h"
#include "wire/builder.h"
#include "wire/framing.h"
#include "wire/packet_cipher.h"
#include "wire/pool.h"
#include "wire/receive.h"
#include "test_util.h"

namespace zor::wire {
namespace packet_cipher_test {

using namespace zor::wire::testing;
using Engine = crypto::ChaCha20Poly1305Context::Engine;

constexpr uint64_t kSession = 0x5EC0DE0011223344;
constexpr size_t kEventSizes[] = {0, 1, 15, 16, 17, 63, 64, 1000, MAX_EVENT_LEN};

Bytes event_of(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 29 + seed);
  return Bytes::from_vector(std::move(v));
}

// The associated data as the header layout defines it, read from the raw
// header bytes: bytes 0..11 with byte 6 as zero, then bytes 24..67.
std::vector<uint8_t> layout_ad(const uint8_t* header) {
  std::vector<uint8_t> ad(header, header + 12);
  ad[6] = 0;
  ad.insert(ad.end(), header + 24, header + HEADER_LEN);
  return ad;
}

// Opens a whole packet with bare libsodium (nonce = bytes 12..23 as sent);
// the plaintext payload, or nullopt when refused.
std::optional<std::vector<uint8_t>> sodium_open_packet(const crypto::Key32& key, const Bytes& packet) {
  const size_t plen = packet.size() - HEADER_LEN - TAG_LEN;
  const std::vector<uint8_t> ad = layout_ad(packet.data());
  std::vector<uint8_t> plain(plen);
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(plain.data(), nullptr, packet.data() + HEADER_LEN, plen,
                                                         packet.data() + HEADER_LEN + plen, ad.data(), ad.size(),
                                                         packet.data() + 12, key.data()) != 0)
    return std::nullopt;
  return plain;
}

std::vector<uint8_t> frames_of(const Bytes& e) {
  std::vector<uint8_t> f(LENGTH_PREFIX_LEN + e.size());
  const auto n = static_cast<uint32_t>(e.size());
  for (int i = 0; i < 4; ++i) f[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  std::memcpy(f.data() + LENGTH_PREFIX_LEN, e.data(), e.size());
  return f;
}

// A data packet of one event sealed by bare libsodium with counter
// `counter` under the session's prefix.
std::vector<uint8_t> sodium_packet(const crypto::Key32& key, uint64_t counter, const Bytes& event) {
  ZorHeader h;
  h.nonce_prefix = nonce_prefix_for(kSession);
  h.nonce_counter = counter;
  h.session_id = kSession;
  h.stream_id = 3;
  h.sequence = counter;
  const std::vector<uint8_t> frames = frames_of(event);
  h.payload_len = static_cast<uint16_t>(frames.size());
  h.event_count = 1;
  std::vector<uint8_t> raw(HEADER_LEN + frames.size() + TAG_LEN);
  h.encode(std::span<uint8_t, HEADER_LEN>(raw.data(), HEADER_LEN));
  std::memcpy(raw.data() + HEADER_LEN, frames.data(), frames.size());
  const std::vector<uint8_t> ad = layout_ad(raw.data());
  EXPECT_EQ(crypto_aead_chacha20poly1305_ietf_encrypt_detached(
                raw.data() + HEADER_LEN, raw.data() + HEADER_LEN + frames.size(), nullptr, raw.data() + HEADER_LEN,
                frames.size(), ad.data(), ad.size(), nullptr, raw.data() + 12, key.data()),
            0);
  return raw;
}

class PacketCipherPath : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
  void TearDown() override { crypto::ChaCha20Poly1305Context::refuse_contexts_on_this_thread(false); }
  const crypto::Key32 key = filled_key(0x70);
};

// What a builder seals, libsodium opens; what libsodium seals, both receive
// paths open (in place and on a copy). Short payloads go through libsodium,
// longer ones through the OpenSSL contexts.
TEST_F(PacketCipherPath, AgreesWithLibsodiumBothWaysOverEventSizes) {
  auto pool = PacketPool::create(key, kSession, 2);
  auto loan = pool->acquire();
  PacketCipher rx_in_place(key, kSession), rx_copy(key, kSession);
  uint64_t counter = 1000;
  for (size_t n : kEventSizes) {
    SCOPED_TRACE(std::to_string(n) + "-byte event");
    const Bytes event = event_of(n, static_cast<uint8_t>(n));
    auto packet = loan->build(3, 7, std::vector<Bytes>{event}, FLAG_RELIABLE);
    ASSERT_TRUE(packet);
    EXPECT_EQ(sodium_open_packet(key, *packet), frames_of(event));

    const std::vector<uint8_t> raw = sodium_packet(key, counter++, event);
    const ZorHeader h = ZorHeader::decode(std::span<const uint8_t, HEADER_LEN>(raw.data(), HEADER_LEN));
    BytesMut datagram;
    datagram.append(raw);
    auto opened = open_sealed_in_place(rx_in_place, h, std::move(datagram));
    ASSERT_TRUE(opened);
    EXPECT_EQ(read_events(*opened, 1), std::vector<Bytes>{event});

    auto parsed = ZorHeader::parse(Bytes::from_vector(std::vector<uint8_t>(raw)));
    ASSERT_TRUE(parsed);
    auto events = open_sealed_packet(rx_copy, std::move(*parsed));
    ASSERT_TRUE(events);
    EXPECT_EQ(*events, std::vector<Bytes>{event});
  }
  EXPECT_EQ(loan->cipher().engine(), Engine::OpenSsl);
  EXPECT_EQ(rx_in_place.engine(), Engine::OpenSsl);
  EXPECT_EQ(rx_copy.engine(), Engine::OpenSsl);
}

// A libsodium-sealed packet with a changed tag, payload or header byte is
// dropped as a decryption failure and leaves the replay window alone: the
// genuine packet is still taken afterwards.
TEST_F(PacketCipherPath, TamperedPacketsAreRefusedBeforeTheReplayWindow) {
  PacketCipher rx(key, kSession);
  uint64_t counter = 0;
  for (size_t n : {size_t{0}, size_t{60}, size_t{1000}}) {
    const Bytes event = event_of(n, 1);
    const std::vector<uint8_t> raw = sodium_packet(key, counter++, event);
    const size_t last = raw.size() - 1;
    for (size_t at : {last, last - TAG_LEN, size_t{HEADER_LEN}, size_t{40}, size_t{2}}) {
      SCOPED_TRACE(std::to_string(n) + " bytes, byte " + std::to_string(at));
      std::vector<uint8_t> bad = raw;
      bad[at] ^= 0x04;
      const ZorHeader h = ZorHeader::decode(std::span<const uint8_t, HEADER_LEN>(bad.data(), HEADER_LEN));
      BytesMut datagram;
      datagram.append(bad);
      auto r = open_sealed_in_place(rx, h, std::move(datagram));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), ReceiveDrop::Decryption);
    }
    const ZorHeader h = ZorHeader::decode(std::span<const uint8_t, HEADER_LEN>(raw.data(), HEADER_LEN));
    BytesMut datagram;
    datagram.append(raw);
    auto ok = open_sealed_in_place(rx, h, std::move(datagram));
    ASSERT_TRUE(ok) << n;
    EXPECT_EQ(read_events(*ok, 1), std::vector<Bytes>{event});
  }
}

// Builders whose thread could get no OpenSSL context seal through
// libsodium: the packets are byte for byte those of a builder with one, and
// a receiver without a context opens them and refuses tampering.
TEST_F(PacketCipherPath, WithoutContextsPacketsAreTheSameBytes) {
  auto with = PacketPool::create(key, kSession, 1);
  std::vector<Bytes> expected;
  {
    auto loan = with->acquire();
    for (size_t n : kEventSizes) expected.push_back(*loan->build(3, n, std::vector<Bytes>{event_of(n, 2)}, 0));
    expected.push_back(loan->build_heartbeat());
    ASSERT_EQ(loan->cipher().engine(), Engine::OpenSsl);
  }

  crypto::ChaCha20Poly1305Context::refuse_contexts_on_this_thread(true);
  auto without = PacketPool::create(key, kSession, 1);
  PacketCipher rx(key, kSession);
  auto loan = without->acquire();
  for (size_t i = 0; i < std::size(kEventSizes); ++i) {
    const size_t n = kEventSizes[i];
    SCOPED_TRACE(n);
    auto packet = loan->build(3, n, std::vector<Bytes>{event_of(n, 2)}, 0);
    ASSERT_TRUE(packet);
    EXPECT_EQ(hex(*packet), hex(expected[i]));

    auto bad = mutable_copy(*packet);
    bad[HEADER_LEN + 1] ^= 1;
    const ZorHeader h = ZorHeader::decode(packet->span().first<HEADER_LEN>());
    BytesMut broken;
    broken.append(bad);
    EXPECT_FALSE(open_sealed_in_place(rx, h, std::move(broken)));
    BytesMut datagram;
    datagram.append(packet->span());
    auto opened = open_sealed_in_place(rx, h, std::move(datagram));
    ASSERT_TRUE(opened);
    EXPECT_EQ(read_events(*opened, 1), std::vector<Bytes>{event_of(n, 2)});
  }
  const Bytes hb = loan->build_heartbeat();
  EXPECT_EQ(hex(hb), hex(expected.back()));
  auto parsed = ZorHeader::parse(hb);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(rx.verify_heartbeat(parsed->header, parsed->payload));
  EXPECT_EQ(loan->cipher().engine(), Engine::Sodium);
  EXPECT_EQ(rx.engine(), Engine::Sodium);
}

// A builder moved to another session seals under the new key and prefix,
// whichever library serves the packet's length.
TEST_F(PacketCipherPath, ARekeyedBuilderSealsUnderTheNewKey) {
  for (size_t n : {size_t{20}, size_t{600}}) {
    SCOPED_TRACE(n);
    PacketBuilder b(filled_key(1), 77, 0, std::make_shared<NonceCounter>(0));
    ASSERT_TRUE(b.build(1, 1, std::vector<Bytes>{event_of(n, 3)}, 0));
    b.rekey(key, kSession, std::make_shared<NonceCounter>(5));
    auto packet = b.build(1, 2, std::vector<Bytes>{event_of(n, 3)}, 0);
    ASSERT_TRUE(packet);
    EXPECT_EQ(ZorHeader::decode(packet->span().first<HEADER_LEN>()).nonce_prefix, nonce_prefix_for(kSession));
    EXPECT_EQ(sodium_open_packet(key, *packet), frames_of(event_of(n, 3)));
    EXPECT_FALSE(sodium_open_packet(filled_key(1), *packet));
  }
}

// Builders of one pool sealing on several threads at once, each through
// its own context: every packet opens with libsodium and carries what its
// thread put in.
TEST_F(PacketCipherPath, BuildersSealOnSeveralThreadsAtOnce) {
  auto pool = PacketPool::create(key, kSession, 4);
  constexpr int kThreads = 4, kPerThread = 250;
  std::mutex mu;
  std::vector<std::pair<Bytes, Bytes>> sent;  // packet, its event
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::pair<Bytes, Bytes>> mine;
      for (int i = 0; i < kPerThread; ++i) {
        const Bytes event = event_of(static_cast<size_t>((i * 97 + t * 13) % 1500), static_cast<uint8_t>(t));
        auto loan = pool->acquire();
        mine.emplace_back(*loan->build(static_cast<uint64_t>(t), static_cast<uint64_t>(i), std::vector<Bytes>{event}, 0),
                          event);
      }
      std::lock_guard lock(mu);
      sent.insert(sent.end(), mine.begin(), mine.end());
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(sent.size(), size_t{kThreads * kPerThread});
  size_t bad = 0;
  for (const auto& [packet, event] : sent) bad += sodium_open_packet(key, packet) != frames_of(event);
  EXPECT_EQ(bad, 0u);
}

}  // namespace packet_cipher_test
}  // namespace zor::wire
