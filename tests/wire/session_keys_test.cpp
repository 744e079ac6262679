#include <gtest/gtest.h>

#include "crypto/blake2s.h"
#include "wire/session_keys.h"
#include "test_util.h"

namespace zor::wire {
namespace session_keys_test {

using namespace zor::wire::testing;

struct Handshake {
  crypto::StaticKeypair server = crypto::StaticKeypair::generate();
  crypto::Key32 psk = filled_key(0x33);
  std::vector<uint8_t> prologue;

  // The two SessionKeys, or the first error.
  std::pair<SessionKeys, SessionKeys> run() {
    auto init = NoiseHandshake::initiator(psk, server.public_key, prologue);
    auto resp = NoiseHandshake::responder(psk, server, prologue);
    auto m1 = init.write_message({});
    EXPECT_TRUE(m1);
    EXPECT_TRUE(resp.read_message(*m1));
    auto m2 = resp.write_message({});
    EXPECT_TRUE(m2);
    EXPECT_TRUE(init.read_message(*m2));
    auto ki = std::move(init).into_session_keys();
    auto kr = std::move(resp).into_session_keys();
    EXPECT_TRUE(ki && kr);
    return {std::move(*ki), std::move(*kr)};
  }
};

TEST(SessionKeys, BothSidesAgree) {
  Handshake h;
  auto [i, r] = h.run();
  EXPECT_EQ(i.session_id, r.session_id);
  EXPECT_EQ(i.handshake_hash, r.handshake_hash);
  uint64_t id = 0;
  for (int b = 0; b < 8; ++b) id |= uint64_t{i.handshake_hash[b]} << (8 * b);
  EXPECT_EQ(i.session_id, id);
  EXPECT_TRUE(i.tx_key == r.rx_key);
  EXPECT_TRUE(i.rx_key == r.tx_key);
  EXPECT_FALSE(i.tx_key == i.rx_key);
  EXPECT_TRUE(i.route_hop_tx == r.route_hop_rx);
  EXPECT_TRUE(i.route_hop_rx == r.route_hop_tx);
  EXPECT_EQ(i.remote_static, h.server.public_key);
  EXPECT_EQ(r.remote_static, crypto::PublicKey32{});
}

TEST(SessionKeys, FreshEphemeralsGiveFreshSessions) {
  Handshake h;
  auto [a, a2] = h.run();
  auto [b, b2] = h.run();
  EXPECT_NE(a.session_id, b.session_id);
  EXPECT_FALSE(a.tx_key == b.tx_key);
}

TEST(SessionKeys, KeysAreNotComputableFromThePublicTranscript) {
  // Whoever holds the pre-shared key can recompute the handshake hash from
  // the two messages; the packet keys must not follow from it.
  Handshake h;
  auto [i, r] = h.run();
  crypto::Key32 hh;
  hh.assign(i.handshake_hash);
  for (std::string_view label : {"initiator-tx", "initiator-rx", "route-hop-tx-v1", "route-hop-rx-v1"}) {
    const crypto::Key32 from_hash = derive_key(hh, label);
    EXPECT_FALSE(from_hash == i.tx_key || from_hash == i.rx_key || from_hash == i.route_hop_tx ||
                 from_hash == i.route_hop_rx)
        << label;
  }
}

TEST(SessionKeys, DeriveKeyIsTwoKeyedBlake2s) {
  const crypto::Key32 secret = filled_key(0);
  const auto label = std::string_view("initiator-tx");
  const auto mid = crypto::blake2s_256_keyed(secret.span(), std::span(reinterpret_cast<const uint8_t*>("zor-kdf-v1"), 10));
  const auto expect = crypto::blake2s_256_keyed(mid.span(), std::span(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
  EXPECT_TRUE(derive_key(secret, label) == expect);
}

// The published NKpsk0 vector's fixed keys pin the whole derivation; the
// expected keys were recomputed independently (Python: cryptography +
// hashlib) from the chaining key.
TEST(SessionKeys, GoldenFromTheNoiseVector) {
  auto key = [](std::string_view h) { return crypto::Key32(std::span<const uint8_t, 32>(*hex_decode_array<32>(h))); };
  const auto prologue = unhex("4a6f686e2047616c74");
  const auto psk = key("54686973206973206d7920417573747269616e20706572737065637469766521");
  const auto server = crypto::StaticKeypair::from_secret(key("4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893"));
  auto init = NoiseHandshake::initiator(psk, server.public_key, prologue);
  auto resp = NoiseHandshake::responder(psk, server, prologue);
  init.fix_ephemeral_for_testing(key("893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a"));
  resp.fix_ephemeral_for_testing(key("bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b"));
  ASSERT_TRUE(resp.read_message(*init.write_message(unhex("4c756477696720766f6e204d69736573"))));
  ASSERT_TRUE(init.read_message(*resp.write_message(unhex("4d757272617920526f746862617264"))));
  auto k = std::move(init).into_session_keys();
  ASSERT_TRUE(k);
  EXPECT_EQ(hex_encode(k->handshake_hash), "6bd69bd4066f41f32e47134976f5bf01606f7a4a0e04369fe61158b06f3a144e");
  EXPECT_EQ(k->session_id, 0xf3416f06d49bd66bu);
  EXPECT_EQ(hex_encode(k->tx_key.span()), "c9fff08bf772c9d63c2b4a2ad8d9b42ee47ceedd230a2818d007754b408499f9");
  EXPECT_EQ(hex_encode(k->rx_key.span()), "294a6cc6b772f9c06159920cefcff9dcf927b45e26bfe5b6c0a1858a4420001f");
  EXPECT_EQ(hex_encode(k->route_hop_tx.span()), "33df467c8654c0f2aea94c1c8a5fc2e88dbe1f25b29edb6cbd45abef593b478a");
  EXPECT_EQ(hex_encode(k->route_hop_rx.span()), "8d9c5793a48f87f5f90c72db797125f297d0681af6aaa6417ab786c7ef0fb388");
}

TEST(NoiseHandshake, ErrorsAndRecovery) {
  Handshake h;
  auto init = NoiseHandshake::initiator(h.psk, h.server.public_key, {});
  EXPECT_TRUE(init.is_initiator());
  auto m1 = init.write_message(std::vector<uint8_t>(8, 1));
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->size(), 56u);

  auto other_psk = NoiseHandshake::responder(filled_key(1), h.server, {});
  auto bad = other_psk.read_message(*m1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, crypto::CryptoError::Kind::Handshake);
  EXPECT_TRUE(bad.error().display().starts_with("handshake error: read_message failed: ")) << bad.error().display();

  auto other_prologue = NoiseHandshake::responder(h.psk, h.server, std::vector<uint8_t>{'x'});
  EXPECT_FALSE(other_prologue.read_message(*m1));

  auto resp = NoiseHandshake::responder(h.psk, h.server, {});
  EXPECT_FALSE(resp.is_initiator());
  auto early = resp.write_message({});
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().display().starts_with("handshake error: write_message failed: "));
  ASSERT_TRUE(resp.read_message(*m1));

  auto not_done = std::move(resp).into_session_keys();
  ASSERT_FALSE(not_done);
  EXPECT_EQ(not_done.error().display(), "handshake error: handshake not finished");
  EXPECT_EQ(crypto::CryptoError::invalid_nonce().display(), "invalid nonce");
}

}  // namespace session_keys_test
}  // namespace zor::wire
