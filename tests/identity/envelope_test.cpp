#include "identity/envelope.h"

#include <gtest/gtest.h>

#include "test_keys.h"

namespace zor::identity {
namespace envelope_test {

using namespace testing;
using EK = EnvelopeError::Kind;

Binding binding_of(uint8_t b) {
  Binding x{};
  x.fill(b);
  return x;
}

TEST(IdentityEnvelope, KeyAndNonceDerivationGolden) {
  // Keyed BLAKE2s-256 (RFC 7693), keys "ahi-szhbflvf-arjtwedq" over the
  // shared secret and "cru-kpjzaubt-eegyf" over ephemeral || target.
  crypto::Key32 shared;
  for (int i = 0; i < 32; ++i) shared.data()[i] = static_cast<uint8_t>(i);
  X25519PublicKey eph{}, target{};
  for (int i = 0; i < 32; ++i) {
    eph[i] = static_cast<uint8_t>(0xe0 + i % 16);
    target[i] = static_cast<uint8_t>(0x70 + i % 16);
  }
  const auto keys = derive_envelope_keys(shared, eph, target);
  EXPECT_EQ(hex_encode(keys.key.span()), "23f5d4ea918884c42a6e7253beccfa3d62bc71f55390f00719f81e582a3707e7");
  EXPECT_EQ(hex_encode(keys.nonce), "a63d476cf920c6dcb02b689407aa12e7c5a357240e692c04");
}

TEST(IdentityEnvelope, WireLayout) {
  IdentityEnvelope env;
  env.target_public_key.fill(0x11);
  env.ephemeral_public_key.fill(0x22);
  env.ciphertext.fill(0x33);
  env.signer.bytes.fill(0x44);
  env.signature.fill(0x55);
  const auto b = env.to_bytes();
  const std::string want = "01" + std::string(64, '1') + std::string(64, '2') + std::string(96, '3') +
                           std::string(64, '4') + std::string(128, '5');
  EXPECT_EQ(hex_encode(b), want);
  EXPECT_EQ(IdentityEnvelope::from_bytes(b).value(), env);

  auto v2 = b;
  v2[0] = 2;
  auto r = IdentityEnvelope::from_bytes(v2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EK::UnknownVersion);
  EXPECT_EQ(r.error().display(), "identity envelope: unknown wire version 0x02 (expected 0x01)");
}

struct EnvelopeFixture {
  EntityKeypair source = keypair_a();
  crypto::StaticKeypair target = crypto::StaticKeypair::generate();
  Binding binding = binding_of(7);
};

TEST(IdentityEnvelope, SealThenOpenMovesTheIdentity) {
  EnvelopeFixture f;
  auto env = seal_identity(f.source, f.target.public_key, f.binding);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->signer, f.source.entity_id());
  EXPECT_EQ(env->target_public_key, f.target.public_key);
  auto wire = IdentityEnvelope::from_bytes(env->to_bytes()).value();
  auto kp = open_identity(wire, f.target.secret_key, f.binding, f.source.entity_id());
  ASSERT_TRUE(kp);
  EXPECT_FALSE(kp->is_read_only());
  EXPECT_EQ(kp->entity_id(), f.source.entity_id());
  EXPECT_EQ(kp->origin_hash(), f.source.origin_hash());
  EXPECT_EQ(kp->node_id(), f.source.node_id());
}

TEST(IdentityEnvelope, TwoSealsDiffer) {
  EnvelopeFixture f;
  auto a = seal_identity(f.source, f.target.public_key, f.binding).value();
  auto b = seal_identity(f.source, f.target.public_key, f.binding).value();
  EXPECT_NE(a.ephemeral_public_key, b.ephemeral_public_key);
  EXPECT_NE(a.ciphertext, b.ciphertext);
}

TEST(IdentityEnvelope, OpenErrorOrder) {
  struct Case {
    const char* name;
    std::function<void(EnvelopeFixture&, IdentityEnvelope&, crypto::Key32&, Binding&, EntityId&)> mutate;
    EK want;
  };
  const Case cases[] = {
      {"expected signer differs",
       [](auto&, auto& env, auto&, auto& b, auto& expected) {
         expected = keypair_b().entity_id();
         b[0] ^= 1;  // would also break the attestation: the signer test comes first
         (void)env;
       },
       EK::SignerInvalid},
      {"signer not a point",
       [](auto&, auto& env, auto&, auto&, auto& expected) {
         env.signer = not_a_point();
         expected = env.signer;
       },
       EK::SignerInvalid},
      {"binding changed", [](auto&, auto&, auto&, auto& b, auto&) { b[31] ^= 1; }, EK::AttestationInvalid},
      {"target key replaced", [](auto&, auto& env, auto&, auto&, auto&) { env.target_public_key[0] ^= 1; },
       EK::AttestationInvalid},
      {"wrong target secret, before decryption",
       [](auto&, auto& env, auto& secret, auto&, auto&) {
         secret = crypto::StaticKeypair::generate().secret_key;
         env.ciphertext[0] ^= 1;
       },
       EK::OpenFailed},
      {"ciphertext changed", [](auto&, auto& env, auto&, auto&, auto&) { env.ciphertext[5] ^= 1; }, EK::OpenFailed},
      {"tag changed", [](auto&, auto& env, auto&, auto&, auto&) { env.ciphertext[47] ^= 1; }, EK::OpenFailed},
      {"ephemeral changed", [](auto&, auto& env, auto&, auto&, auto&) { env.ephemeral_public_key[1] ^= 1; },
       EK::OpenFailed},
  };
  for (const auto& c : cases) {
    EnvelopeFixture f;
    auto env = seal_identity(f.source, f.target.public_key, f.binding).value();
    crypto::Key32 secret = f.target.secret_key;
    Binding b = f.binding;
    EntityId expected = f.source.entity_id();
    c.mutate(f, env, secret, b, expected);
    auto r = open_identity(env, secret, b, expected);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.want) << c.name;
  }
}

TEST(IdentityEnvelope, SeedOfAnotherEntityIsRefused) {
  // An attacker who holds key B seals B's seed but claims A as signer: the
  // attestation is B's, so A's check fails before decryption; with B named
  // as signer it opens as B, never as A.
  EnvelopeFixture f;
  auto env = seal_identity(keypair_b(), f.target.public_key, f.binding).value();
  env.signer = f.source.entity_id();
  EXPECT_EQ(open_identity(env, f.target.secret_key, f.binding, f.source.entity_id()).error().kind,
            EK::AttestationInvalid);
}

TEST(IdentityEnvelope, PublicOnlySourceCannotSeal) {
  EnvelopeFixture f;
  auto r = seal_identity(EntityKeypair::public_only(f.source.entity_id()), f.target.public_key, f.binding);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EK::SourcePublicOnly);
  EXPECT_EQ(r.error().display(), "identity envelope: source keypair is public-only; cannot attest");
}

TEST(IdentityEnvelope, LowOrderTargetKeyIsRefused) {
  // The all-zero X25519 key gives an all-zero shared secret for every
  // ephemeral: an envelope sealed to it would open for anyone.
  EnvelopeFixture f;
  auto r = seal_identity(f.source, X25519PublicKey{}, f.binding);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EK::TargetKeyUnusable);
}

TEST(IdentityEnvelope, SnapshotOpen) {
  EnvelopeFixture f;
  auto env = seal_identity(f.source, f.target.public_key, f.binding).value();
  auto none = open_identity_for_snapshot(std::nullopt, f.target.secret_key, f.source.entity_id(), f.binding);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto some = open_identity_for_snapshot(env, f.target.secret_key, f.source.entity_id(), f.binding);
  ASSERT_TRUE(some);
  ASSERT_TRUE(some->has_value());
  EXPECT_EQ((*some)->entity_id(), f.source.entity_id());
  // A snapshot naming another entity: the expected signer check refuses it.
  EXPECT_EQ(open_identity_for_snapshot(env, f.target.secret_key, keypair_b().entity_id(), f.binding).error().kind,
            EK::SignerInvalid);
}

TEST(EnvelopeError, Texts) {
  EXPECT_EQ(EnvelopeError{EK::AttestationInvalid}.display(), "identity envelope: attestation signature invalid");
  EXPECT_EQ(EnvelopeError{EK::OpenFailed}.display(),
            "identity envelope: seal_open failed (wrong target key or tampered ciphertext)");
  EXPECT_EQ(EnvelopeError{EK::OriginMismatch}.display(),
            "identity envelope: decrypted seed's origin_hash does not match expected");
  EXPECT_EQ(EnvelopeError{EK::SignerInvalid}.display(), "identity envelope: signer_pub is not a valid ed25519 point");
}

}  // namespace envelope_test
}  // namespace zor::identity
