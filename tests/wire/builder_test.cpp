#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "wire/builder.h"
#include "wire/receive.h"
#include "wire/reliability.h"
#include "wire/framing.h"
#include "wire/packet_cipher.h"
#include "wire/pool.h"
#include "test_util.h"

namespace zor::wire {
namespace builder_test {

using namespace zor::wire::testing;

constexpr uint64_t kSession = 0x0123456789ABCDEF;

// A sending pool and the matching receive state of the peer.
struct Session {
  crypto::Key32 key = filled_key(0x40);
  std::shared_ptr<PacketPool> pool = PacketPool::create(key, kSession, 4);
  PacketCipher rx{key, kSession};

  // Opens a sealed packet as a receiver does; the events, or the error.
  Result<std::vector<Bytes>, crypto::CryptoError> open(const Bytes& packet) {
    auto parsed = ZorHeader::parse(packet);
    if (!parsed) return Err(crypto::CryptoError::decryption("not a packet"));
    auto plain = decrypt_payload(rx, parsed->header.nonce_counter, parsed->header.associated_data(),
                                 std::move(parsed->payload));
    if (!plain) return Err(plain.error());
    return read_events(*plain, parsed->header.event_count);
  }
};

TEST(PacketBuilder, EmptyDataPacketIs84Bytes) {
  Session s;
  auto loan = s.pool->acquire();
  auto packet = loan->build(7, 9, {}, 0);
  ASSERT_TRUE(packet);
  ASSERT_EQ(packet->size(), 84u);
  EXPECT_EQ((*packet)[0], 0x4F);
  EXPECT_EQ((*packet)[1], 0x5A);
  const ZorHeader h = ZorHeader::decode(packet->span().first<HEADER_LEN>());
  EXPECT_EQ(h.payload_len, 0);
  EXPECT_EQ(h.event_count, 0);
  EXPECT_EQ(h.nonce_counter, 0u) << "the first packet of a new session carries counter 0";
  EXPECT_EQ(h.nonce_prefix, nonce_prefix_for(kSession));
  EXPECT_EQ(h.session_id, kSession);
  EXPECT_EQ(h.stream_id, 7u);
  EXPECT_EQ(h.sequence, 9u);
  // The tag is ChaCha20-Poly1305 of nothing under the associated data.
  const auto expected_tag = crypto::ChaCha20Poly1305(s.key).seal_in_place(packet_nonce(h.nonce_prefix, 0),
                                                                          h.associated_data(), {});
  EXPECT_EQ(hex_encode(packet->span().subspan(HEADER_LEN)), hex_encode(expected_tag));
  auto events = s.open(*packet);
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());
}

TEST(PacketBuilder, SizesAtTheLimits) {
  Session s;
  auto loan = s.pool->acquire();
  const std::vector<Bytes> one_empty = {Bytes{}};
  auto p1 = loan->build(1, 1, one_empty, 0);
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1->size(), 88u);

  const std::vector<Bytes> full(MAX_EVENTS_PER_PACKET, Bytes{});
  auto p2 = loan->build(1, 2, full, 0);
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->size(), MAX_PACKET_LEN);
  auto events = s.open(*p2);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->size(), MAX_EVENTS_PER_PACKET);

  const std::vector<Bytes> largest = {Bytes::from_vector(std::vector<uint8_t>(MAX_EVENT_LEN, 0x11))};
  auto p3 = loan->build(1, 3, largest, 0);
  ASSERT_TRUE(p3);
  EXPECT_EQ(p3->size(), MAX_PACKET_LEN);
  auto big = s.open(*p3);
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)[0], largest[0]);
}

TEST(PacketBuilder, OversizedEventsAreRefusedBeforeAnythingIsUsed) {
  Session s;
  auto loan = s.pool->acquire();
  const std::vector<Bytes> too_big = {Bytes::from_vector(std::vector<uint8_t>(MAX_EVENT_LEN + 1))};
  auto r1 = loan->build(1, 1, too_big, 0);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error(), (PacketError{PacketError::Kind::EventTooLarge, MAX_EVENT_LEN + 1}));
  EXPECT_EQ(r1.error().display(), "event of 8105 bytes does not fit one packet (largest event: 8104 bytes)");

  const std::vector<Bytes> two = {Bytes::from_vector(std::vector<uint8_t>(4000)),
                                  Bytes::from_vector(std::vector<uint8_t>(4101))};
  auto r2 = loan->build_subprotocol(1, 1, two, 0, 3);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), (PacketError{PacketError::Kind::PayloadTooLarge, 8109}));
  EXPECT_EQ(r2.error().display(), "framed events of 8109 bytes do not fit one packet (largest payload: 8108 bytes)");

  EXPECT_EQ(s.pool->nonce_counter()->load(), 0u) << "a refused build must not use a counter value";
}

TEST(PacketBuilderDeathTest, TooManyEventsIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Session s;
  const std::vector<Bytes> events(MAX_EVENTS_PER_PACKET + 1, Bytes{});
  EXPECT_DEATH((void)s.pool->acquire()->build(1, 1, events, 0),
               "PacketBuilder::build called with 2028 events; MAX_EVENTS_PER_PACKET is 2027. The batching layer must "
               "split before calling build\\(\\).");
  EXPECT_DEATH((void)s.pool->acquire()->build_subprotocol(1, 1, events, 0, 1),
               "PacketBuilder::build_subprotocol called with 2028 events; MAX_EVENTS_PER_PACKET is 2027");
}

TEST(PacketBuilder, RoundTripWithEveryHeaderField) {
  Session s;
  auto loan = s.pool->acquire();
  loan->set_channel_hint(0xC0DE);
  loan->set_header_extension(0x1111, 0x2222, 0x33);
  const std::vector<Bytes> events = {bytes("one"), Bytes{}, bytes("three")};
  auto packet = loan->build_subprotocol(42, 1000, events, FLAG_RELIABLE, 0x0A0B);
  ASSERT_TRUE(packet);
  const ZorHeader h = ZorHeader::decode(packet->span().first<HEADER_LEN>());
  EXPECT_EQ(h.flags, FLAG_RELIABLE);
  EXPECT_EQ(h.subprotocol, 0x0A0B);
  EXPECT_EQ(h.channel_hint, 0xC0DE);
  EXPECT_EQ(h.ext_word_a, 0x1111);
  EXPECT_EQ(h.ext_word_b, 0x2222);
  EXPECT_EQ(h.ext_byte, 0x33);
  EXPECT_EQ(h.unsealed_byte, 0);
  EXPECT_EQ(h.payload_len, 4 + 3 + 4 + 4 + 5);
  EXPECT_EQ(h.event_count, 3);
  EXPECT_EQ(packet->size(), 84u + h.payload_len);
  auto opened = s.open(*packet);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, events);

  // The extension was one-shot; the hint stays.
  auto next = loan->build(42, 1001, events, 0);
  ASSERT_TRUE(next);
  const ZorHeader h2 = ZorHeader::decode(next->span().first<HEADER_LEN>());
  EXPECT_EQ(h2.ext_word_a, 0);
  EXPECT_EQ(h2.ext_word_b, 0);
  EXPECT_EQ(h2.ext_byte, 0);
  EXPECT_EQ(h2.channel_hint, 0xC0DE);
  EXPECT_NE(h2.nonce_counter, h.nonce_counter);
}

// Bare libsodium as an independent oracle of the sealed layout: the nonce is
// bytes 12..23 as sent, the associated data bytes 0..11 (byte 6 read as
// zero) then 24..67, the tag the last 16 bytes. Both ways: what a builder
// seals libsodium opens, and what libsodium seals the receive path opens.
TEST(PacketBuilder, SealedLayoutAgreesWithBareLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  const auto ad_of = [](const uint8_t* header) {
    std::vector<uint8_t> ad(header, header + 12);
    ad[6] = 0;
    ad.insert(ad.end(), header + 24, header + HEADER_LEN);
    return ad;
  };
  const std::vector<std::vector<Bytes>> cases = {
      {}, {Bytes::from_vector(std::vector<uint8_t>(64, 0x5C))}, {bytes("a"), Bytes{}, bytes("three")}};
  for (size_t c = 0; c < cases.size(); ++c) {
    Session s;
    auto loan = s.pool->acquire();
    loan->set_header_extension(0x0102, 0x0304, 0x05);
    auto packet = loan->build_subprotocol(0x1122, 0x3344, cases[c], FLAG_RELIABLE, 0x0607);
    ASSERT_TRUE(packet) << c;
    std::vector<uint8_t> raw = mutable_copy(*packet);
    const size_t plen = raw.size() - HEADER_LEN - TAG_LEN;
    const std::vector<uint8_t> ad = ad_of(raw.data());
    std::vector<uint8_t> plain(plen);
    ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt_detached(
                  plain.data(), nullptr, raw.data() + HEADER_LEN, plen, raw.data() + HEADER_LEN + plen, ad.data(),
                  ad.size(), raw.data() + 12, s.key.data()),
              0)
        << c;
    // The plaintext is the frames: 4-byte little-endian length, then bytes.
    std::vector<uint8_t> frames;
    for (const Bytes& e : cases[c]) {
      const auto n = static_cast<uint32_t>(e.size());
      for (int i = 0; i < 4; ++i) frames.push_back(static_cast<uint8_t>(n >> (8 * i)));
      frames.insert(frames.end(), e.begin(), e.end());
    }
    EXPECT_EQ(plain, frames) << c;

    // Reseal the same frames with libsodium under counter 9 and a set
    // unauthenticated byte 6; the receive path opens it in place.
    raw[6] = 0xEE;
    for (int i = 0; i < 8; ++i) raw[16 + i] = i == 0 ? 9 : 0;
    std::memcpy(raw.data() + HEADER_LEN, frames.data(), plen);
    const std::vector<uint8_t> ad2 = ad_of(raw.data());
    ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_encrypt_detached(
                  raw.data() + HEADER_LEN, raw.data() + HEADER_LEN + plen, nullptr, raw.data() + HEADER_LEN, plen,
                  ad2.data(), ad2.size(), nullptr, raw.data() + 12, s.key.data()),
              0);
    const ZorHeader h = ZorHeader::decode(std::span<const uint8_t, HEADER_LEN>(raw.data(), HEADER_LEN));
    BytesMut datagram;
    datagram.append(raw);
    auto opened = open_sealed_in_place(s.rx, h, std::move(datagram));
    ASSERT_TRUE(opened) << c;
    EXPECT_EQ(read_events(*opened, h.event_count), cases[c]) << c;
  }
}

TEST(PacketBuilder, SubprotocolZeroIsExactlyBuild) {
  const crypto::Key32 key = filled_key(1);
  auto a = PacketPool::create(key, kSession, 1);
  auto b = PacketPool::create(key, kSession, 1);
  const std::vector<Bytes> events = {bytes("x")};
  auto pa = a->acquire()->build(3, 4, events, 0x02);
  auto pb = b->acquire()->build_subprotocol(3, 4, events, 0x02, 0);
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(*pa, *pb);
}

TEST(PacketBuilder, ChannelHintSurvivesTheLoan) {
  Session s;
  { s.pool->acquire()->set_channel_hint(0x7777); }
  // Same thread: the builder released last is acquired first.
  auto packet = s.pool->acquire()->build(1, 1, {}, 0);
  ASSERT_TRUE(packet);
  EXPECT_EQ(ZorHeader::decode(packet->span().first<HEADER_LEN>()).channel_hint, 0x7777);
}

// A resend carries the header words of the first send (the receiver finds
// a channel's handler by the hint), whatever the resending builder holds,
// and leaves that builder's own words as they were.
TEST(PacketBuilder, AResendRepeatsTheFirstSendsHintAndAuxId) {
  Session s;
  const std::vector<Bytes> events = {bytes("chunk 7"), bytes("chunk 8")};
  Result<Bytes, PacketError> first = Err(PacketError{});
  {
    auto loan = s.pool->acquire();
    loan->set_channel_hint(0x1234);
    loan->set_aux_id(0xA1B2C3D4E5F60718);
    first = loan->build(0x99, 7, events, FLAG_RELIABLE);
    loan->set_channel_hint(0);
    loan->set_aux_id(0);
  }
  ASSERT_TRUE(first);
  const auto sent = make_sent_packet(0x99, 7, events, FLAG_RELIABLE, 0x1234, 0xA1B2C3D4E5F60718);
  auto other = s.pool->acquire();
  other->set_channel_hint(0x5555);
  other->set_aux_id(9);
  auto resend = other->build_resend(*sent);
  ASSERT_TRUE(resend);
  const ZorHeader a = ZorHeader::decode(first->span().first<HEADER_LEN>());
  const ZorHeader b = ZorHeader::decode(resend->span().first<HEADER_LEN>());
  EXPECT_EQ(b.channel_hint, a.channel_hint);
  EXPECT_EQ(b.aux_id, a.aux_id);
  EXPECT_EQ(b.stream_id, a.stream_id);
  EXPECT_EQ(b.sequence, a.sequence);
  EXPECT_EQ(b.flags, a.flags);
  EXPECT_EQ(b.event_count, a.event_count);
  EXPECT_NE(b.nonce_counter, a.nonce_counter) << "a resend is sealed under a fresh nonce";
  auto opened = s.open(*resend);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, events);
  EXPECT_EQ(other->channel_hint(), 0x5555);
  EXPECT_EQ(other->aux_id(), 9u);
}

TEST(PacketBuilder, EveryCoveredByteIsAuthenticated) {
  Session s;
  const std::vector<Bytes> events = {bytes("payload bytes")};
  auto packet = s.pool->acquire()->build(5, 6, events, 0);
  ASSERT_TRUE(packet);
  for (size_t i = 0; i < packet->size(); ++i) {
    auto copy = mutable_copy(*packet);
    copy[i] ^= 0x01;
    PacketCipher rx(s.key, kSession);  // fresh: no replay interference
    auto parsed = ZorHeader::parse(Bytes::from_vector(std::move(copy)));
    if (!parsed) continue;  // magic or version broken: dropped before opening
    auto r = decrypt_payload(rx, parsed->header.nonce_counter, parsed->header.associated_data(),
                             std::move(parsed->payload));
    const bool unauthenticated = i == 6 || (i >= 12 && i < 16);
    EXPECT_EQ(r.has_value(), unauthenticated) << "byte " << i;
    if (!r) {
      EXPECT_EQ(r.error().display(), "decryption error: decryption failed") << "byte " << i;
    }
  }
}

TEST(PacketBuilder, APacketInFlightIsNeverOverwritten) {
  Session s;
  auto loan = s.pool->acquire();
  const std::vector<Bytes> first = {bytes("first")};
  auto p1 = loan->build(1, 1, first, 0);
  ASSERT_TRUE(p1);
  const auto snapshot = mutable_copy(*p1);
  const std::vector<Bytes> second = {bytes("second!")};
  auto p2 = loan->build(1, 2, second, 0);
  ASSERT_TRUE(p2);
  EXPECT_EQ(mutable_copy(*p1), snapshot);
  EXPECT_NE(p1->data(), p2->data());

  // Once released, the buffer is reused for the next packet.
  const uint8_t* reused = p2->data();
  p1 = Bytes{};
  p2 = Bytes{};
  auto p3 = loan->build(1, 3, first, 0);
  ASSERT_TRUE(p3);
  EXPECT_EQ(p3->data(), reused);
}

TEST(PacketBuilder, PacketsReleasedOnAnotherThreadStayIntact) {
  // The consumer reads each packet fully before dropping it, on its own
  // thread, while the builder keeps writing; any reuse of memory still being
  // read shows up as a wrong byte (and under ThreadSanitizer as a race).
  Session s;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Bytes> queue;
  bool done = false;
  size_t bad = 0;
  std::thread consumer([&] {
    for (;;) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !queue.empty() || done; });
      if (queue.empty()) return;
      Bytes p = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      auto parsed = ZorHeader::parse(p);
      const uint8_t fill = static_cast<uint8_t>(parsed->header.sequence);
      PacketCipher rx(s.key, kSession);
      auto plain = decrypt_payload(rx, parsed->header.nonce_counter, parsed->header.associated_data(),
                                   std::move(parsed->payload));
      if (!plain || plain->size() != 104) { ++bad; continue; }
      for (size_t i = 4; i < plain->size(); ++i) bad += (*plain)[i] != fill;
    }
  });
  auto loan = s.pool->acquire();
  for (uint64_t seq = 0; seq < 2000; ++seq) {
    const std::vector<Bytes> events = {Bytes::from_vector(std::vector<uint8_t>(100, static_cast<uint8_t>(seq)))};
    Bytes p = *loan->build(1, seq, events, 0);
    std::lock_guard lock(mu);
    queue.push_back(std::move(p));
    cv.notify_one();
  }
  {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_one();
  }
  consumer.join();
  EXPECT_EQ(bad, 0u);
}

TEST(PacketBuilder, HandshakePacketGolden) {
  PacketBuilder b;
  std::vector<uint8_t> msg(48);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i);
  const Bytes packet = b.build_handshake(msg);
  ASSERT_EQ(packet.size(), 116u);
  EXPECT_EQ(hex_encode(packet.span().first(HEADER_LEN)), "4f5a0110" + std::string(120, '0') + "3000" "0000");
  EXPECT_TRUE(std::equal(msg.begin(), msg.end(), packet.begin() + HEADER_LEN));
  EXPECT_EQ(b.cipher().nonce_counter()->load(), 0u) << "handshake packets use no counter";
}

TEST(Heartbeat, LayoutAndVerification) {
  Session s;
  (void)s.pool->acquire()->build(9, 9, {}, 0);  // counter 0 goes to a data packet
  const Bytes hb = build_heartbeat(*s.pool);
  ASSERT_EQ(hb.size(), 84u);
  auto parsed = ZorHeader::parse(hb);
  ASSERT_TRUE(parsed);
  const ZorHeader& h = parsed->header;
  EXPECT_EQ(h.flags, FLAG_HEARTBEAT);
  EXPECT_EQ(h.nonce_counter, 1u) << "heartbeats draw from the data packets' counter";
  EXPECT_EQ(h.session_id, kSession);
  EXPECT_EQ(h.stream_id | h.sequence | h.channel_hint | h.aux_id | h.subprotocol | h.payload_len | h.event_count, 0u);

  EXPECT_TRUE(s.rx.verify_heartbeat(h, parsed->payload));
  EXPECT_FALSE(s.rx.verify_heartbeat(h, parsed->payload)) << "a heartbeat verifies once only";
}

TEST(Heartbeat, TamperingAndWrongSizes) {
  Session s;
  const Bytes hb = build_heartbeat(*s.pool);
  for (size_t i = 0; i < HEADER_LEN; ++i) {
    auto copy = mutable_copy(hb);
    copy[i] ^= 0x80;
    PacketCipher rx(s.key, kSession);
    const ZorHeader h = ZorHeader::decode(std::span<const uint8_t, HEADER_LEN>(copy.data(), HEADER_LEN));
    const bool unauthenticated = i == 6 || (i >= 12 && i < 16);
    EXPECT_EQ(rx.verify_heartbeat(h, hb.slice(HEADER_LEN)), unauthenticated) << "byte " << i;
  }
  const ZorHeader h = ZorHeader::decode(hb.span().first<HEADER_LEN>());
  auto tag = mutable_copy(hb.slice(HEADER_LEN));
  for (size_t len : {15u, 17u}) {
    std::vector<uint8_t> wrong(tag.begin(), tag.end());
    wrong.resize(len);
    EXPECT_FALSE(s.rx.verify_heartbeat(h, Bytes::from_vector(std::move(wrong)))) << len;
  }
  tag[0] ^= 1;
  EXPECT_FALSE(s.rx.verify_heartbeat(h, Bytes::from_vector(std::vector<uint8_t>(tag))));
  // None of the failures was recorded: the genuine heartbeat still verifies.
  EXPECT_TRUE(s.rx.verify_heartbeat(h, hb.slice(HEADER_LEN)));
}

TEST(DecryptPayload, AShortPayloadIsRefused) {
  Session s;
  const AssociatedData ad{};
  for (size_t len : {0u, 15u}) {
    std::vector<uint8_t> raw(len);
    auto in_place = open_payload_in_place(s.rx, 0, ad, raw);
    ASSERT_FALSE(in_place) << len;
    EXPECT_EQ(in_place.error().display(), "decryption error: buffer too small");
    auto copied = decrypt_payload(s.rx, 0, ad, Bytes::from_vector(std::vector<uint8_t>(len)));
    ASSERT_FALSE(copied) << len;
    EXPECT_EQ(copied.error().display(), "decryption error: buffer too small");
  }
}

TEST(DecryptPayload, ASharedPayloadIsOpenedOnACopyAnOwnedDatagramInPlace) {
  Session s;
  const std::vector<Bytes> events = {bytes("secret-ish plaintext")};
  auto packet = s.pool->acquire()->build(1, 1, events, 0);
  ASSERT_TRUE(packet);
  auto parsed = ZorHeader::parse(*packet);
  ASSERT_TRUE(parsed);
  const ZorHeader h = parsed->header;

  // Shared with `packet`: opened on a copy; the original stays intact.
  const auto before = mutable_copy(*packet);
  auto shared = decrypt_payload(s.rx, h.nonce_counter, h.associated_data(), parsed->payload);
  ASSERT_TRUE(shared);
  EXPECT_EQ(mutable_copy(*packet), before);
  EXPECT_EQ(read_events(*shared, h.event_count), events);

  // An owned datagram: opened where it lies; the events are slices of it.
  PacketCipher rx(s.key, kSession);
  BytesMut owned;
  owned.append(packet->span());
  const uint8_t* mem = owned.data();
  auto in_place = open_sealed_in_place(rx, h, std::move(owned));
  ASSERT_TRUE(in_place);
  EXPECT_EQ(in_place->data(), mem + HEADER_LEN);
  const auto opened = read_events(*in_place, h.event_count);
  EXPECT_EQ(opened, events);
  EXPECT_EQ(opened.front().data(), mem + HEADER_LEN + LENGTH_PREFIX_LEN);

  // A broken tag: the open fails and the memory is wiped before it is
  // released (the AEAD test checks the wipe itself).
  auto broken = mutable_copy(packet->slice(HEADER_LEN));
  broken.back() ^= 1;
  auto fail = open_payload_in_place(s.rx, h.nonce_counter, h.associated_data(), broken);
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().display(), "decryption error: decryption failed");
  EXPECT_TRUE(std::all_of(broken.begin(), broken.end(), [](uint8_t b) { return b == 0; }));
}

}  // namespace builder_test
}  // namespace zor::wire
