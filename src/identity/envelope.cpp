#include "identity/envelope.h"
#include "base/bytes.h"

#include <cstdio>

#include "crypto/aead.h"
#include "crypto/blake2s.h"
#include "crypto/random.h"
#include "platform/fatal.h"

namespace zor::identity {

namespace {

constexpr std::string_view kKeyTag = "ahi-szhbflvf-arjtwedq";
constexpr std::string_view kNonceTag = "cru-kpjzaubt-eegyf";

EnvelopeError err(EnvelopeError::Kind k) { return EnvelopeError{k}; }

}  // namespace

EnvelopeKeys derive_envelope_keys(const crypto::Key32& shared, const X25519PublicKey& ephemeral,
                                  const X25519PublicKey& target) {
  EnvelopeKeys k;
  k.key = crypto::blake2s_256_keyed(bytes_of(kKeyTag), shared.span());
  std::array<uint8_t, 64> pubs{};
  std::copy(ephemeral.begin(), ephemeral.end(), pubs.begin());
  std::copy(target.begin(), target.end(), pubs.begin() + 32);
  const crypto::Key32 material = crypto::blake2s_256_keyed(bytes_of(kNonceTag), pubs);
  std::copy(material.data(), material.data() + k.nonce.size(), k.nonce.begin());
  return k;
}

namespace {

std::array<uint8_t, 64> attestation(const X25519PublicKey& target, const Binding& binding) {
  std::array<uint8_t, 64> msg{};
  std::copy(target.begin(), target.end(), msg.begin());
  std::copy(binding.begin(), binding.end(), msg.begin() + 32);
  return msg;
}

std::string byte_hex(uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", b);
  return buf;
}

}  // namespace

std::string EnvelopeError::display() const {
  static constexpr std::string_view kTexts[] = {
      "identity envelope: attestation signature invalid",
      "identity envelope: seal_open failed (wrong target key or tampered ciphertext)",
      "identity envelope: decrypted seed's origin_hash does not match expected",
      "identity envelope: signer_pub is not a valid ed25519 point",
      "identity envelope: source keypair is public-only; cannot attest",
      "",
      "identity envelope: target public key is a low-order X25519 point; refusing to seal",
  };
  if (kind == Kind::UnknownVersion) {
    return "identity envelope: unknown wire version " + byte_hex(got) + " (expected " + byte_hex(expected) + ")";
  }
  return std::string(kTexts[static_cast<size_t>(kind)]);
}

Result<IdentityEnvelope, EnvelopeError> IdentityEnvelope::from_bytes(std::span<const uint8_t, kEnvelopeLen> b) {
  if (b[0] != kEnvelopeVersion) {
    EnvelopeError e = err(EnvelopeError::Kind::UnknownVersion);
    e.got = b[0];
    e.expected = kEnvelopeVersion;
    return Err(e);
  }
  IdentityEnvelope env;
  std::copy(b.begin() + 1, b.begin() + 33, env.target_public_key.begin());
  std::copy(b.begin() + 33, b.begin() + 65, env.ephemeral_public_key.begin());
  std::copy(b.begin() + 65, b.begin() + 113, env.ciphertext.begin());
  std::copy(b.begin() + 113, b.begin() + 145, env.signer.bytes.begin());
  std::copy(b.begin() + 145, b.end(), env.signature.begin());
  return env;
}

std::array<uint8_t, kEnvelopeLen> IdentityEnvelope::to_bytes() const {
  std::array<uint8_t, kEnvelopeLen> out{};
  out[0] = kEnvelopeVersion;
  std::copy(target_public_key.begin(), target_public_key.end(), out.begin() + 1);
  std::copy(ephemeral_public_key.begin(), ephemeral_public_key.end(), out.begin() + 33);
  std::copy(ciphertext.begin(), ciphertext.end(), out.begin() + 65);
  std::copy(signer.bytes.begin(), signer.bytes.end(), out.begin() + 113);
  std::copy(signature.begin(), signature.end(), out.begin() + 145);
  return out;
}

Result<IdentityEnvelope, EnvelopeError> seal_identity(const EntityKeypair& source, const X25519PublicKey& target,
                                                      const Binding& binding) {
  if (source.is_read_only()) return Err(err(EnvelopeError::Kind::SourcePublicOnly));

  // The generator ends the process when it fails, so no envelope is made
  // with a weak ephemeral key.
  crypto::Key32 ephemeral_secret;
  crypto::fill_random(ephemeral_secret.span());
  IdentityEnvelope env;
  env.ephemeral_public_key = crypto::x25519_public(ephemeral_secret);
  env.target_public_key = target;

  auto shared = crypto::x25519_dh(ephemeral_secret, target);
  if (!shared) return Err(err(EnvelopeError::Kind::TargetKeyUnusable));
  const EnvelopeKeys keys = derive_envelope_keys(*shared, env.ephemeral_public_key, target);

  crypto::Secret<32> plaintext = source.secret_bytes();
  const crypto::AeadTag tag = crypto::XChaCha20Poly1305(keys.key).seal_in_place(keys.nonce, binding, plaintext.span());
  std::copy(plaintext.data(), plaintext.data() + 32, env.ciphertext.begin());
  std::copy(tag.begin(), tag.end(), env.ciphertext.begin() + 32);

  env.signature = source.sign(attestation(target, binding));
  env.signer = source.entity_id();
  return env;
}

Result<EntityKeypair, EnvelopeError> open_identity(const IdentityEnvelope& env, const crypto::Key32& target_secret,
                                                   const Binding& binding, const EntityId& expected_signer) {
  if (env.signer != expected_signer || !crypto::ed25519_point_decodes(env.signer.bytes)) {
    return Err(err(EnvelopeError::Kind::SignerInvalid));
  }
  if (!verify_entity_signature(env.signer, attestation(env.target_public_key, binding), env.signature)) {
    return Err(err(EnvelopeError::Kind::AttestationInvalid));
  }
  if (crypto::x25519_public(target_secret) != env.target_public_key) return Err(err(EnvelopeError::Kind::OpenFailed));

  auto shared = crypto::x25519_dh(target_secret, env.ephemeral_public_key);
  if (!shared) return Err(err(EnvelopeError::Kind::OpenFailed));
  const EnvelopeKeys keys = derive_envelope_keys(*shared, env.ephemeral_public_key, env.target_public_key);

  crypto::Secret<32> seed;
  std::copy(env.ciphertext.begin(), env.ciphertext.begin() + 32, seed.data());
  const auto tag = std::span<const uint8_t, crypto::kAeadTagLen>(env.ciphertext.data() + 32, crypto::kAeadTagLen);
  if (!crypto::XChaCha20Poly1305(keys.key).open_in_place(keys.nonce, binding, seed.span(), tag)) {
    return Err(err(EnvelopeError::Kind::OpenFailed));
  }
  EntityKeypair kp = EntityKeypair::from_seed(seed.span());
  if (kp.entity_id() != env.signer) return Err(err(EnvelopeError::Kind::AttestationInvalid));
  return kp;
}

Result<std::optional<EntityKeypair>, EnvelopeError> open_identity_for_snapshot(
    const std::optional<IdentityEnvelope>& section, const crypto::Key32& node_secret, const EntityId& snapshot_entity,
    const Binding& binding) {
  if (!section) return std::optional<EntityKeypair>{};
  auto kp = ZOR_TRY(open_identity(*section, node_secret, binding, snapshot_entity));
  if (kp.entity_id() != snapshot_entity) return Err(err(EnvelopeError::Kind::OriginMismatch));
  return std::optional<EntityKeypair>(std::move(kp));
}

}  // namespace zor::identity
