// Organisation-scoped announcements: a record that tells only one audience
// (the node's own organisation, or one organisation a grant was issued to)
// which protected services a node offers. The body is sealed with
// XChaCha20-Poly1305 under the audience's 32-byte secret; the header fields
// are the associated data and the whole record is signed by the node's
// entity key.
//
// Wire form (format version 1, little-endian integers):
//   version u8 (1) | signer 32 | owner org 32 | owner certificate 156 |
//   audience binding id 32 | grant id 32 (zeros: owner audience) |
//   announcer value u64 | expiry u64 (Unix seconds) | nonce 24 |
//   ciphertext length n u16 | ciphertext n | signature 64
// Associated data (144 bytes): signer | owner org | binding id | grant id |
//   value | expiry.
// Plaintext: payload length u16 | payload | zeros up to the next multiple of
//   256 (at least one block, at most 22).
// Signed message: "clj-epv-yuibyz-lty-y5" + the wire form up to the end of
//   the ciphertext.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/aead.h"
#include "crypto/secret.h"
#include "identity/entity.h"
#include "identity/org.h"

namespace zor::identity {

inline constexpr uint8_t kScopedFormatVersion = 1;
inline constexpr size_t kScopedHeaderLen = 144;
inline constexpr size_t kScopedBlockLen = 256;
inline constexpr size_t kScopedMaxBlocks = 22;
// The largest padded plaintext the format admits (a multiple of 256 is at
// most 22 blocks under it).
inline constexpr size_t kScopedMaxPaddedLen = 5737;
inline constexpr size_t kScopedMaxPayloadLen = kScopedMaxBlocks * kScopedBlockLen - 2;  // 5630
inline constexpr size_t kScopedCiphertextOffset = 327;
inline constexpr size_t kScopedMinLen = kScopedCiphertextOffset + 16 + 64;
inline constexpr size_t kScopedMaxLen = kScopedCiphertextOffset + kScopedMaxPaddedLen + 16 + 64;
inline constexpr std::string_view kScopedSignContext = "clj-epv-yuibyz-lty-y5";

struct ScopedAnnouncementError {
    enum class Kind : uint8_t { TooLarge = 0, SealFailed = 1, NoSigningKey = 5 };
    Kind kind = Kind::TooLarge;
    size_t padded = 0;  // TooLarge: the padded size
    size_t limit = 0;   // TooLarge: kScopedMaxPaddedLen

    std::string display() const;
    friend bool operator==(const ScopedAnnouncementError&, const ScopedAnnouncementError&) = default;
};

struct OrgScopedAnnouncement {
    EntityId signer;
    Bytes32 owner_org{};
    OrgCertificate owner_cert;
    Bytes32 binding_id{};
    Bytes32 grant_id{};  // all zero for the owner audience
    uint64_t value = 0;  // the announcer's (its announcement version)
    uint64_t expiry = 0; // Unix seconds
    crypto::XChaChaNonce nonce{};
    std::vector<uint8_t> ciphertext;  // padded plaintext + 16-byte tag
    Signature signature{};

    // Seals `payload` for one audience and signs the record. The working
    // copy of the secret is wiped on every path. A failing random source
    // aborts the process (a repeated nonce under one secret must never be
    // used).
    static Result<OrgScopedAnnouncement, ScopedAnnouncementError> build(
        const EntityKeypair& keypair, const Bytes32& owner_org, const OrgCertificate& owner_cert,
        const Bytes32& binding_id, const Bytes32& grant_id, uint64_t value, uint64_t expiry,
        std::span<const uint8_t, 32> audience_secret, std::span<const uint8_t> payload);

    std::array<uint8_t, kScopedHeaderLen> associated_data() const;
    // The wire form up to the end of the ciphertext (what the signature covers,
    // without the context).
    std::vector<uint8_t> unsigned_bytes() const;
    std::vector<uint8_t> to_bytes() const;
    // Strict shape: version 1, a ciphertext of at least the tag and at most
    // 5,737 + 16 bytes, and a total length of exactly n + 391. The
    // signature is not checked here; nothing is reserved before the length
    // has been checked against the input.
    static std::optional<OrgScopedAnnouncement> decode(std::span<const uint8_t> bytes);
    // The signer's signature over the context and the unsigned bytes.
    bool verify_signature() const;
    // Opens the body with a candidate secret: the payload, or nullopt for a
    // wrong secret, a tampered record, or a plaintext that is not the fewest
    // whole 256-byte blocks holding the length and payload with zeros after.
    std::optional<std::vector<uint8_t>> open(std::span<const uint8_t, 32> audience_secret) const;
};

// The padded plaintext size of a payload: ceil((len + 2) / 256) * 256.
size_t scoped_padded_len(size_t payload_len);

}  // namespace zor::identity
