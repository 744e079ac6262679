#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.h"
#include "crypto/noise.h"

namespace zor::crypto::noise {
namespace noise_test {

std::vector<uint8_t> unhex(std::string_view h) { return *hex_decode(h); }
Key32 key_from_hex(std::string_view h) { return Key32(std::span<const uint8_t, 32>(*hex_decode_array<32>(h))); }

// The published test vector of Noise_NKpsk0_25519_ChaChaPoly_BLAKE2s.
struct Vector {
  static constexpr std::string_view prologue = "4a6f686e2047616c74";
  static constexpr std::string_view psk = "54686973206973206d7920417573747269616e20706572737065637469766521";
  static constexpr std::string_view init_ephemeral = "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a";
  static constexpr std::string_view resp_static = "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893";
  static constexpr std::string_view resp_static_public = "31e0303fd6418d2f8c0e78b91f22e8caed0fbe48656dcf4767e4834f701b8f62";
  static constexpr std::string_view resp_ephemeral = "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b";
  static constexpr std::string_view handshake_hash = "6bd69bd4066f41f32e47134976f5bf01606f7a4a0e04369fe61158b06f3a144e";
  struct Message {
    std::string_view payload, ciphertext;
  };
  static constexpr Message messages[] = {
      {"4c756477696720766f6e204d69736573",
       "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c794427635ede06947b2d3acd77a36788aaaf17e9f5a8ac252e560fb"
       "421ba161a2cf8"},
      {"4d757272617920526f746862617264",
       "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f144808843d682eb9cf4fee6816c8c8cfd34c15774321e234e3a426d7cfd3"
       "f13e5e84d04"},
      {"462e20412e20486179656b", "b6645684db57679aa08f0b3352d58f32ec7f1e1a02083d5bd54277"},
      {"4361726c204d656e676572", "473a9a4109eba0939e934640d318984df8d0900aa922f0195a09ad"},
      {"4a65616e2d426170746973746520536179", "c8c44a16fff728f83e61272382149feadd3eb0ee1bab6313f84c72fe1581225236"},
      {"457567656e2042f6686d20766f6e2042617765726b",
       "21354f87158ac5e357529e87e8c84cfcdb49c8a080550c8f908d05ef7ea82ca525e3d1398e"},
  };
};

TEST(Noise, PublishedVector) {
  const auto prologue = unhex(Vector::prologue);
  const Key32 psk = key_from_hex(Vector::psk);
  const auto rs = *hex_decode_array<32>(Vector::resp_static_public);
  ASSERT_EQ(x25519_public(key_from_hex(Vector::resp_static)), rs);

  auto init = HandshakeState::initiator(psk, rs, prologue);
  auto resp = HandshakeState::responder(psk, StaticKeypair(key_from_hex(Vector::resp_static).span(), rs), prologue);
  init.fix_ephemeral_for_testing(key_from_hex(Vector::init_ephemeral));
  resp.fix_ephemeral_for_testing(key_from_hex(Vector::resp_ephemeral));

  const auto& m = Vector::messages;
  auto msg1 = init.write_message(unhex(m[0].payload));
  ASSERT_TRUE(msg1);
  EXPECT_EQ(hex_encode(*msg1), m[0].ciphertext);
  auto p1 = resp.read_message(*msg1);
  ASSERT_TRUE(p1) << p1.error().display();
  EXPECT_EQ(hex_encode(*p1), m[0].payload);

  auto msg2 = resp.write_message(unhex(m[1].payload));
  ASSERT_TRUE(msg2);
  EXPECT_EQ(hex_encode(*msg2), m[1].ciphertext);
  auto p2 = init.read_message(*msg2);
  ASSERT_TRUE(p2) << p2.error().display();
  EXPECT_EQ(hex_encode(*p2), m[1].payload);

  ASSERT_TRUE(init.is_finished() && resp.is_finished());
  EXPECT_EQ(hex_encode(init.handshake_hash()), Vector::handshake_hash);
  EXPECT_EQ(hex_encode(resp.handshake_hash()), Vector::handshake_hash);
  EXPECT_TRUE(init.chaining_key() == resp.chaining_key());
  EXPECT_EQ(init.remote_static(), rs);
  EXPECT_FALSE(resp.remote_static().has_value());

  // Transport messages alternate, initiator first, under the split keys.
  auto ti = init.split();
  auto tr = resp.split();
  ASSERT_TRUE(ti && tr);
  for (size_t i = 2; i < std::size(m); ++i) {
    auto& sender = (i % 2 == 0) ? ti->send : tr->send;
    auto& receiver = (i % 2 == 0) ? tr->recv : ti->recv;
    auto ct = sender.encrypt_with_ad({}, unhex(m[i].payload));
    ASSERT_TRUE(ct);
    EXPECT_EQ(hex_encode(*ct), m[i].ciphertext) << "message " << i;
    auto pt = receiver.decrypt_with_ad({}, *ct);
    ASSERT_TRUE(pt);
    EXPECT_EQ(hex_encode(*pt), m[i].payload);
  }
}

struct Pair {
  StaticKeypair server = StaticKeypair::generate();
  Key32 psk;
  Pair() { psk.data()[0] = 7; }
};

TEST(Noise, FailedReadLeavesStateUntouched) {
  Pair p;
  const std::vector<uint8_t> prologue = {'z'};
  auto resp = HandshakeState::responder(p.psk, p.server, prologue);

  Key32 other_psk;
  other_psk.data()[0] = 8;
  auto wrong_psk = HandshakeState::initiator(other_psk, p.server.public_key, prologue);
  auto wrong_prologue = HandshakeState::initiator(p.psk, p.server.public_key, std::vector<uint8_t>{'y'});
  auto good = HandshakeState::initiator(p.psk, p.server.public_key, prologue);
  auto good_msg = *good.write_message({});
  auto tampered = good_msg;
  tampered[40] ^= 1;
  std::vector<std::vector<uint8_t>> bad = {*wrong_psk.write_message({}), *wrong_prologue.write_message({}), tampered,
                                           std::vector<uint8_t>(good_msg.begin(), good_msg.begin() + 47)};
  for (const auto& msg : bad) {
    auto r = resp.read_message(msg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CryptoError::Kind::Handshake);
  }
  ASSERT_TRUE(resp.read_message(good_msg));
  auto msg2 = resp.write_message({});
  ASSERT_TRUE(msg2);
  EXPECT_EQ(msg2->size(), 48u);

  auto bad2 = *msg2;
  bad2.back() ^= 1;
  EXPECT_FALSE(good.read_message(bad2));
  ASSERT_TRUE(good.read_message(*msg2));
  EXPECT_EQ(good.handshake_hash(), resp.handshake_hash());
}

// One message 1 offered to responders that differ in prologue or static key
// (a socket expecting several peers tries each in turn): exactly the one it
// was written for reads it, in whatever order they are tried, and the
// session both ends derive is the one a lone responder would derive.
TEST(Noise, OneMessageOfferedToManyRespondersReadsOnlyUnderItsOwn) {
  Pair p;
  const StaticKeypair other_server = StaticKeypair::generate();
  const std::vector<uint8_t> mine = {'a', 1}, theirs = {'a', 2};
  for (int order = 0; order < 2; ++order) {
    auto init = HandshakeState::initiator(p.psk, p.server.public_key, mine);
    const auto msg1 = *init.write_message({});
    auto wrong_prologue = HandshakeState::responder(p.psk, p.server, theirs);
    auto wrong_key = HandshakeState::responder(p.psk, other_server, mine);
    auto right = HandshakeState::responder(p.psk, p.server, mine);
    auto lone = HandshakeState::responder(p.psk, p.server, mine);
    if (order == 0) {
      EXPECT_FALSE(wrong_prologue.read_message(msg1));
      EXPECT_FALSE(wrong_key.read_message(msg1));
      ASSERT_TRUE(right.read_message(msg1));
    } else {
      ASSERT_TRUE(right.read_message(msg1));
      EXPECT_FALSE(wrong_key.read_message(msg1));
      EXPECT_FALSE(wrong_prologue.read_message(msg1));
    }
    ASSERT_TRUE(lone.read_message(msg1));
    EXPECT_EQ(right.chaining_key(), lone.chaining_key());
    auto msg2 = right.write_message({});
    ASSERT_TRUE(msg2);
    ASSERT_TRUE(init.read_message(*msg2));
    EXPECT_EQ(init.handshake_hash(), right.handshake_hash());
    EXPECT_EQ(init.chaining_key(), right.chaining_key());
  }
}

TEST(Noise, AllZeroDhFailsTheHandshake) {
  Pair p;
  // A responder "public key" of low order: the initiator's es is all zero.
  auto init = HandshakeState::initiator(p.psk, PublicKey32{}, {});
  auto w = init.write_message({});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, CryptoError::Kind::Handshake);

  // An initiator ephemeral of low order on the responder side.
  auto resp = HandshakeState::responder(p.psk, p.server, {});
  std::vector<uint8_t> msg(48, 0);
  EXPECT_FALSE(resp.read_message(msg));
}

TEST(Noise, TurnsAndSizes) {
  Pair p;
  auto init = HandshakeState::initiator(p.psk, p.server.public_key, {});
  auto resp = HandshakeState::responder(p.psk, p.server, {});
  EXPECT_FALSE(resp.write_message({}));  // the responder speaks second
  EXPECT_FALSE(init.read_message(std::vector<uint8_t>(48)));
  EXPECT_FALSE(init.split());

  EXPECT_FALSE(init.write_message(std::vector<uint8_t>(kMaxMessageLen - kHandshakeOverhead + 1)));
  auto big = init.write_message(std::vector<uint8_t>(kMaxMessageLen - kHandshakeOverhead, 1));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), kMaxMessageLen);
  EXPECT_FALSE(resp.read_message(std::vector<uint8_t>(kMaxMessageLen + 1)));
  auto payload = resp.read_message(*big);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->size(), kMaxMessageLen - kHandshakeOverhead);
  EXPECT_FALSE(init.write_message({}));  // out of turn
  ASSERT_TRUE(init.read_message(*resp.write_message({})));
  EXPECT_FALSE(init.write_message({}));  // finished
}

}  // namespace noise_test
}  // namespace zor::crypto::noise
