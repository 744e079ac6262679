// ChaCha20Poly1305Context against the published RFC 8439 values and against
// bare libsodium as an independent implementation of the same algorithm.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "crypto/aead_context.h"

namespace zor::crypto {
namespace aead_context_test {

using Engine = ChaCha20Poly1305Context::Engine;
using Buf = std::vector<uint8_t>;

// Every message through OpenSSL, whatever its length: the tests of the EVP
// path itself use this.
constexpr size_t kEvpAlways = 0;

Buf unhex(std::string_view h) { return *hex_decode(h); }
template <size_t N>
std::array<uint8_t, N> unhex_n(std::string_view h) {
  return *hex_decode_array<N>(h);
}
Key32 key_from_hex(std::string_view h) { return Key32(std::span<const uint8_t, 32>(unhex_n<32>(h))); }

Key32 pattern_key(uint8_t seed) {
  Key32 k;
  for (size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return k;
}

Buf pattern(size_t n, uint8_t seed) {
  Buf b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
  return b;
}

ChaChaNonce nonce_of(uint64_t n) {
  ChaChaNonce nonce{};
  nonce[0] = 0x5A;
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(n >> (8 * i));
  return nonce;
}

// libsodium's seal of `plain` under (key, nonce, ad): ciphertext, tag.
std::pair<Buf, AeadTag> sodium_seal(const Key32& key, const ChaChaNonce& nonce, const Buf& ad, const Buf& plain) {
  Buf c(plain.size());
  AeadTag tag{};
  EXPECT_EQ(crypto_aead_chacha20poly1305_ietf_encrypt_detached(c.data(), tag.data(), nullptr, plain.data(),
                                                               plain.size(), ad.data(), ad.size(), nullptr,
                                                               nonce.data(), key.data()),
            0);
  return {c, tag};
}

// libsodium's open; nullopt when it refuses.
std::optional<Buf> sodium_open(const Key32& key, const ChaChaNonce& nonce, const Buf& ad, const Buf& sealed,
                               const AeadTag& tag) {
  Buf p(sealed.size());
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(p.data(), nullptr, sealed.data(), sealed.size(), tag.data(),
                                                         ad.data(), ad.size(), nonce.data(), key.data()) != 0)
    return std::nullopt;
  return p;
}

class AeadContext : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
  void TearDown() override { ChaCha20Poly1305Context::refuse_contexts_on_this_thread(false); }
};

// RFC 8439, section 2.8.2: sealing through the context.
TEST_F(AeadContext, Rfc8439SealVector) {
  ChaCha20Poly1305Context aead(key_from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"),
                               kEvpAlways);
  EXPECT_EQ(aead.engine(), Engine::Pending) << "nothing is made before the first message";
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
  Buf buf(text.begin(), text.end());
  const AeadTag tag = aead.seal_in_place(unhex_n<12>("070000004041424344454647"), unhex("50515253c0c1c2c3c4c5c6c7"), buf);
  EXPECT_EQ(aead.engine(), Engine::OpenSsl);
  EXPECT_EQ(hex_encode(buf),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
            "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d2"
            "6586cec64b6116");
  EXPECT_EQ(hex_encode(tag), "1ae10b594f09e26a7e902ecbd0600691");
}

// RFC 8439, appendix A.5: opening through the context.
TEST_F(AeadContext, Rfc8439OpenVector) {
  ChaCha20Poly1305Context aead(key_from_hex("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0"),
                               kEvpAlways);
  Buf buf = unhex(
      "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e382d26b0bdb7b73c321b0100"
      "d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f982b1ff37c8559797a06ef4f0ef61c186324e2b3506"
      "383606907b6a7c02b0f9f6157b53c867e4b9166c767b804d46a59b5216cde7a4e99040c5a40433225ee282a1b0a06c523eaf4534d7f8"
      "3fa1155b0047718cbc546a0d072b04b3564eea1b422273f548271a0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a672"
      "7627097a1049e617d91d361094fa68f0ff77987130305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b02709b");
  ASSERT_TRUE(aead.open_in_place(unhex_n<12>("000000000102030405060708"), unhex("f33388860000000000004e91"), buf,
                                 unhex_n<16>("eead9d67890cbb22392336fea1851f38")));
  EXPECT_EQ(aead.engine(), Engine::OpenSsl);
  EXPECT_EQ(std::string(buf.begin(), buf.end()),
            "Internet-Drafts are draft documents valid for a maximum of six months and may be updated, replaced, or "
            "obsoleted by other documents at any time. It is inappropriate to use Internet-Drafts as reference "
            "material or to cite them other than as /\xe2\x80\x9cwork in progress./\xe2\x80\x9d");
}

// Every size across the 16-byte Poly1305 and 64-byte ChaCha20 block edges
// up to a full packet's payload, under several associated data lengths.
// One sealing and one opening context serve the whole table, each message
// under its own nonce, as a session's contexts do.
TEST_F(AeadContext, AgreesWithLibsodiumBothWaysOverSizesAndAssociatedData) {
  const Key32 key = pattern_key(3);
  ChaCha20Poly1305Context sealer(key, kEvpAlways), opener(key, kEvpAlways);
  uint64_t counter = 0;
  for (const size_t ad_len : {size_t{0}, size_t{1}, size_t{12}, size_t{56}, size_t{300}}) {
    for (const size_t n : {0, 1, 15, 16, 17, 63, 64, 1000, 8104}) {
      SCOPED_TRACE("ad " + std::to_string(ad_len) + ", " + std::to_string(n) + " bytes");
      const Buf ad = pattern(ad_len, 1);
      const Buf plain = pattern(n, static_cast<uint8_t>(n));

      // Ours seals: the same bytes as libsodium, which opens them.
      const ChaChaNonce n1 = nonce_of(counter++);
      Buf ours = plain;
      const AeadTag our_tag = sealer.seal_in_place(n1, ad, ours);
      const auto [want, want_tag] = sodium_seal(key, n1, ad, plain);
      EXPECT_EQ(hex_encode(ours), hex_encode(want));
      EXPECT_EQ(hex_encode(our_tag), hex_encode(want_tag));
      EXPECT_EQ(sodium_open(key, n1, ad, ours, our_tag), plain);

      // libsodium seals: ours opens in place.
      const ChaChaNonce n2 = nonce_of(counter++);
      auto [theirs, their_tag] = sodium_seal(key, n2, ad, plain);
      ASSERT_TRUE(opener.open_in_place(n2, ad, theirs, their_tag));
      EXPECT_EQ(theirs, plain);
    }
  }
  EXPECT_EQ(sealer.engine(), Engine::OpenSsl);
  EXPECT_EQ(opener.engine(), Engine::OpenSsl);
}

// Any changed bit of tag, ciphertext, associated data or nonce is refused,
// the buffer is left zeroed, and the context still opens the genuine
// message afterwards (a refusal leaves no state behind).
TEST_F(AeadContext, TamperingIsRefusedAndLeavesNothing) {
  const Key32 key = pattern_key(5);
  ChaCha20Poly1305Context opener(key, kEvpAlways);
  enum class Part { Tag, FirstByte, LastByte, AssociatedData, Nonce, WrongKey };
  for (const size_t n : {0, 1, 64, 1000, 8104}) {
    const Buf ad = pattern(56, 2);
    const Buf plain = pattern(n, 9);
    const ChaChaNonce nonce = nonce_of(n);
    const auto [sealed, tag] = sodium_seal(key, nonce, ad, plain);
    for (Part part : {Part::Tag, Part::FirstByte, Part::LastByte, Part::AssociatedData, Part::Nonce, Part::WrongKey}) {
      if (n == 0 && (part == Part::FirstByte || part == Part::LastByte)) continue;
      SCOPED_TRACE(std::to_string(n) + " bytes, part " + std::to_string(static_cast<int>(part)));
      Buf c = sealed, a = ad;
      AeadTag t = tag;
      ChaChaNonce nn = nonce;
      switch (part) {
        case Part::Tag: t[15] ^= 0x80; break;
        case Part::FirstByte: c.front() ^= 0x01; break;
        case Part::LastByte: c.back() ^= 0x40; break;
        case Part::AssociatedData: a[55] ^= 0x01; break;
        case Part::Nonce: nn[11] ^= 0x01; break;
        case Part::WrongKey: break;
      }
      ChaCha20Poly1305Context other(pattern_key(6), kEvpAlways);
      ChaCha20Poly1305Context& ctx = part == Part::WrongKey ? other : opener;
      EXPECT_FALSE(ctx.open_in_place(nn, a, c, t));
      EXPECT_EQ(c, Buf(n, 0)) << "a refused message leaves zeros";
      Buf good = sealed;
      ASSERT_TRUE(opener.open_in_place(nonce, ad, good, tag));
      EXPECT_EQ(good, plain);
    }
  }
}

// The tag of a received datagram lies right after its ciphertext; it is
// read there, and left as it was.
TEST_F(AeadContext, OpensWithTheTagRightAfterTheData) {
  const Key32 key = pattern_key(7);
  const Buf ad = pattern(56, 4);
  const Buf plain = pattern(100, 8);
  const auto [sealed, tag] = sodium_seal(key, nonce_of(1), ad, plain);
  Buf datagram = sealed;
  datagram.insert(datagram.end(), tag.begin(), tag.end());
  ChaCha20Poly1305Context opener(key, kEvpAlways);
  ASSERT_TRUE(opener.open_in_place(nonce_of(1), ad, std::span(datagram).first(100),
                                   std::span<const uint8_t>(datagram).subspan(100).first<kAeadTagLen>()));
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), datagram.begin()));
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), datagram.begin() + 100));
}

// A context that already served one key serves the next one after rekey,
// and refuses what the old key sealed.
TEST_F(AeadContext, RekeyReplacesTheKeyOfAnExistingContext) {
  const Key32 a = pattern_key(10), b = pattern_key(11);
  ChaCha20Poly1305Context ctx(a, kEvpAlways);
  const Buf ad = pattern(56, 5), plain = pattern(200, 6);
  Buf first = plain;
  const AeadTag tag_a = ctx.seal_in_place(nonce_of(0), ad, first);
  EXPECT_EQ(sodium_open(a, nonce_of(0), ad, first, tag_a), plain);

  ctx.rekey(b);
  EXPECT_EQ(ctx.engine(), Engine::Pending);
  Buf second = plain;
  const AeadTag tag_b = ctx.seal_in_place(nonce_of(0), ad, second);
  EXPECT_EQ(ctx.engine(), Engine::OpenSsl);
  const auto [want, want_tag] = sodium_seal(b, nonce_of(0), ad, plain);
  EXPECT_EQ(second, want);
  EXPECT_EQ(tag_b, want_tag);

  Buf old = first;
  EXPECT_FALSE(ctx.open_in_place(nonce_of(0), ad, old, tag_a));
  ASSERT_TRUE(ctx.open_in_place(nonce_of(0), ad, second, tag_b));
  EXPECT_EQ(second, plain);
}

// Without an OpenSSL context the object still seals and opens, through
// libsodium, with the same bytes; a later key tries OpenSSL again.
TEST_F(AeadContext, WithoutAContextLibsodiumServesTheSameBytes) {
  const Key32 key = pattern_key(12);
  ChaCha20Poly1305Context::refuse_contexts_on_this_thread(true);
  ChaCha20Poly1305Context ctx(key, kEvpAlways);
  for (const size_t n : {0, 17, 1000}) {
    SCOPED_TRACE(n);
    const Buf ad = pattern(56, 3), plain = pattern(n, 4);
    Buf ours = plain;
    const AeadTag tag = ctx.seal_in_place(nonce_of(n), ad, ours);
    EXPECT_EQ(ctx.engine(), Engine::Sodium);
    const auto [want, want_tag] = sodium_seal(key, nonce_of(n), ad, plain);
    EXPECT_EQ(ours, want);
    EXPECT_EQ(tag, want_tag);
    Buf bad = ours;
    AeadTag bad_tag = tag;
    bad_tag[0] ^= 1;
    EXPECT_FALSE(ctx.open_in_place(nonce_of(n), ad, bad, bad_tag));
    EXPECT_EQ(bad, Buf(n, 0));
    ASSERT_TRUE(ctx.open_in_place(nonce_of(n), ad, ours, tag));
    EXPECT_EQ(ours, plain);
  }

  // A context that existed before is given up as well when a new key
  // cannot have one.
  ChaCha20Poly1305Context::refuse_contexts_on_this_thread(false);
  ChaCha20Poly1305Context made(key, kEvpAlways);
  Buf x = pattern(10, 1);
  (void)made.seal_in_place(nonce_of(0), {}, x);
  ASSERT_EQ(made.engine(), Engine::OpenSsl);
  ChaCha20Poly1305Context::refuse_contexts_on_this_thread(true);
  made.rekey(key);
  EXPECT_EQ(made.engine(), Engine::OpenSsl) << "the same key keeps the keyed context";
  const Key32 other = pattern_key(16);
  made.rekey(other);
  Buf y = pattern(10, 1);
  const AeadTag ty = made.seal_in_place(nonce_of(1), {}, y);
  EXPECT_EQ(made.engine(), Engine::Sodium);
  EXPECT_EQ(sodium_open(other, nonce_of(1), {}, y, ty), pattern(10, 1));

  ChaCha20Poly1305Context::refuse_contexts_on_this_thread(false);
  ctx.rekey(key);
  Buf z = pattern(33, 2);
  const AeadTag tz = ctx.seal_in_place(nonce_of(2), {}, z);
  EXPECT_EQ(ctx.engine(), Engine::OpenSsl);
  EXPECT_EQ(sodium_open(key, nonce_of(2), {}, z, tz), pattern(33, 2));
}

// One object can seal and open in turn (each message sets its direction).
TEST_F(AeadContext, SealAndOpenInTurnOnOneContext) {
  const Key32 key = pattern_key(13);
  ChaCha20Poly1305Context ctx(key, kEvpAlways);
  const Buf ad = pattern(12, 7);
  for (uint64_t i = 0; i < 6; ++i) {
    const Buf plain = pattern(static_cast<size_t>(i * 37), static_cast<uint8_t>(i));
    Buf buf = plain;
    const AeadTag tag = ctx.seal_in_place(nonce_of(i), ad, buf);
    EXPECT_EQ(sodium_open(key, nonce_of(i), ad, buf, tag), plain) << i;
    ASSERT_TRUE(ctx.open_in_place(nonce_of(i), ad, buf, tag)) << i;
    EXPECT_EQ(buf, plain) << i;
  }
}

// By default short messages go through libsodium and make no context;
// from the switch point on they go through OpenSSL. Both ways, every
// length seals to libsodium's bytes, opens what libsodium sealed and
// refuses a changed tag.
TEST_F(AeadContext, DefaultSwitchPointChangesNoByte) {
  const Key32 key = pattern_key(15);
  ChaCha20Poly1305Context sealer(key), opener(key);
  constexpr size_t kFrom = ChaCha20Poly1305Context::kOpenSslFrom;
  EXPECT_EQ(sealer.openssl_from(), kFrom);
  const Buf ad = pattern(56, 8);
  uint64_t counter = 0;
  for (const size_t n : {size_t{0}, size_t{64}, kFrom - 1, kFrom, kFrom + 1, size_t{8104}}) {
    SCOPED_TRACE(n);
    const Buf plain = pattern(n, 3);
    const ChaChaNonce n1 = nonce_of(counter++), n2 = nonce_of(counter++);
    Buf ours = plain;
    const AeadTag tag = sealer.seal_in_place(n1, ad, ours);
    const auto [want, want_tag] = sodium_seal(key, n1, ad, plain);
    EXPECT_EQ(ours, want);
    EXPECT_EQ(tag, want_tag);

    auto [theirs, their_tag] = sodium_seal(key, n2, ad, plain);
    Buf bad = theirs;
    AeadTag bad_tag = their_tag;
    bad_tag[7] ^= 0x10;
    EXPECT_FALSE(opener.open_in_place(n2, ad, bad, bad_tag));
    EXPECT_EQ(bad, Buf(n, 0));
    ASSERT_TRUE(opener.open_in_place(n2, ad, theirs, their_tag));
    EXPECT_EQ(theirs, plain);

    const Engine want_engine = n < kFrom ? Engine::Pending : Engine::OpenSsl;
    EXPECT_EQ(sealer.engine(), want_engine);
    EXPECT_EQ(opener.engine(), want_engine);
  }
}

// Contexts of different threads share nothing but the process's cipher:
// sealing on several threads at once gives each thread libsodium's bytes.
TEST_F(AeadContext, ContextsOnSeveralThreadsAtOnce) {
  const Key32 key = pattern_key(14);
  constexpr int kThreads = 4, kPerThread = 300;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ChaCha20Poly1305Context ctx(key, kEvpAlways);
      const Buf ad = pattern(56, static_cast<uint8_t>(t));
      for (int i = 0; i < kPerThread; ++i) {
        const uint64_t n = static_cast<uint64_t>(t) << 32 | static_cast<uint64_t>(i);
        const Buf plain = pattern(static_cast<size_t>(i * 7 % 1500), static_cast<uint8_t>(i));
        Buf buf = plain;
        const AeadTag tag = ctx.seal_in_place(nonce_of(n), ad, buf);
        const auto [want, want_tag] = sodium_seal(key, nonce_of(n), ad, plain);
        if (buf != want || tag != want_tag) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

}  // namespace aead_context_test
}  // namespace zor::crypto
