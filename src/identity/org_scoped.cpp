#include "identity/org_scoped.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/endian.h"

namespace zor::identity {

namespace {

// Fills the nonce from the kernel's generator. There is no safe way on after
// a failure: a predictable or repeated nonce under one audience secret would
// expose the sealed bodies, so the process stops.
void draw_nonce(crypto::XChaChaNonce& nonce) {
    size_t filled = 0;
    while (filled < nonce.size()) {
        const ssize_t n = ::getrandom(nonce.data() + filled, nonce.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            std::fprintf(stderr,
                         "FATAL: scoped-announcement nonce getrandom failure (%s (os error %d)); aborting to avoid "
                         "nonce reuse\n",
                         std::strerror(err), err);
            std::fflush(stderr);
            std::abort();
        }
        filled += static_cast<size_t>(n);
    }
}

void put(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

template <class T>
void put_le(std::vector<uint8_t>& out, T v) {
    uint8_t b[sizeof(T)];
    store_le(b, v);
    out.insert(out.end(), b, b + sizeof(T));
}

}  // namespace

std::string ScopedAnnouncementError::display() const {
    switch (kind) {
        case Kind::TooLarge:
            return "scoped announcement too large: padded plaintext " + std::to_string(padded) + " bytes exceeds " +
                   std::to_string(limit);
        case Kind::SealFailed:
            return "scoped announcement seal failed";
        case Kind::NoSigningKey:
            return "scoped announcement needs a signing key";
    }
    return "scoped announcement error";
}

size_t scoped_padded_len(size_t payload_len) {
    // Saturating: a length near SIZE_MAX still reads as too large.
    if (payload_len > SIZE_MAX - 2 - kScopedBlockLen) return SIZE_MAX - (SIZE_MAX % kScopedBlockLen);
    return (payload_len + 2 + kScopedBlockLen - 1) / kScopedBlockLen * kScopedBlockLen;
}

Result<OrgScopedAnnouncement, ScopedAnnouncementError> OrgScopedAnnouncement::build(
    const EntityKeypair& keypair, const Bytes32& owner_org, const OrgCertificate& owner_cert,
    const Bytes32& binding_id, const Bytes32& grant_id, uint64_t value, uint64_t expiry,
    std::span<const uint8_t, 32> audience_secret, std::span<const uint8_t> payload) {
    OrgScopedAnnouncement a;
    a.signer = keypair.entity_id();
    a.owner_org = owner_org;
    a.owner_cert = owner_cert;
    a.binding_id = binding_id;
    a.grant_id = grant_id;
    a.value = value;
    a.expiry = expiry;
    const auto ad = a.associated_data();
    draw_nonce(a.nonce);

    const size_t padded = scoped_padded_len(payload.size());
    if (padded / kScopedBlockLen > kScopedMaxBlocks) {
        return Err(ScopedAnnouncementError{ScopedAnnouncementError::Kind::TooLarge, padded, kScopedMaxPaddedLen});
    }
    a.ciphertext.assign(padded + crypto::kAeadTagLen, 0);
    store_le(a.ciphertext.data(), static_cast<uint16_t>(payload.size()));
    if (!payload.empty()) std::memcpy(a.ciphertext.data() + 2, payload.data(), payload.size());
    {
        // The cipher holds its own copy of the key, wiped when it dies; the
        // Secret it is made from is wiped too.
        crypto::Key32 key(audience_secret);
        const crypto::XChaCha20Poly1305 cipher(key);
        const auto tag = cipher.seal_in_place(a.nonce, ad, std::span(a.ciphertext.data(), padded));
        std::memcpy(a.ciphertext.data() + padded, tag.data(), tag.size());
    }

    if (keypair.is_read_only()) {
        crypto::wipe(a.ciphertext.data(), a.ciphertext.size());
        return Err(ScopedAnnouncementError{ScopedAnnouncementError::Kind::NoSigningKey, 0, 0});
    }
    auto msg = a.unsigned_bytes();
    msg.insert(msg.begin(), kScopedSignContext.begin(), kScopedSignContext.end());
    a.signature = keypair.sign(msg);
    return a;
}

std::array<uint8_t, kScopedHeaderLen> OrgScopedAnnouncement::associated_data() const {
    std::array<uint8_t, kScopedHeaderLen> ad{};
    std::memcpy(ad.data(), signer.bytes.data(), 32);
    std::memcpy(ad.data() + 32, owner_org.data(), 32);
    std::memcpy(ad.data() + 64, binding_id.data(), 32);
    std::memcpy(ad.data() + 96, grant_id.data(), 32);
    store_le(ad.data() + 128, value);
    store_le(ad.data() + 136, expiry);
    return ad;
}

std::vector<uint8_t> OrgScopedAnnouncement::unsigned_bytes() const {
    std::vector<uint8_t> out;
    out.reserve(kScopedCiphertextOffset + ciphertext.size() + 64);
    out.push_back(kScopedFormatVersion);
    put(out, signer.bytes);
    put(out, owner_org);
    put(out, owner_cert.to_bytes());
    put(out, binding_id);
    put(out, grant_id);
    put_le(out, value);
    put_le(out, expiry);
    put(out, nonce);
    put_le(out, static_cast<uint16_t>(ciphertext.size()));
    put(out, ciphertext);
    return out;
}

std::vector<uint8_t> OrgScopedAnnouncement::to_bytes() const {
    auto out = unsigned_bytes();
    put(out, signature);
    return out;
}

std::optional<OrgScopedAnnouncement> OrgScopedAnnouncement::decode(std::span<const uint8_t> bytes) {
    if (bytes.size() < kScopedMinLen || bytes.size() > kScopedMaxLen) return std::nullopt;
    if (bytes[0] != kScopedFormatVersion) return std::nullopt;
    const size_t n = load_le<uint16_t>(bytes.data() + 325);
    if (bytes.size() != kScopedCiphertextOffset + n + 64) return std::nullopt;
    if (n < crypto::kAeadTagLen || n > kScopedMaxPaddedLen + crypto::kAeadTagLen) return std::nullopt;
    auto cert = OrgCertificate::from_bytes(bytes.subspan(65, kOrgCertificateLen));
    if (!cert) return std::nullopt;
    OrgScopedAnnouncement a;
    std::memcpy(a.signer.bytes.data(), bytes.data() + 1, 32);
    std::memcpy(a.owner_org.data(), bytes.data() + 33, 32);
    a.owner_cert = *cert;
    std::memcpy(a.binding_id.data(), bytes.data() + 221, 32);
    std::memcpy(a.grant_id.data(), bytes.data() + 253, 32);
    a.value = load_le<uint64_t>(bytes.data() + 285);
    a.expiry = load_le<uint64_t>(bytes.data() + 293);
    std::memcpy(a.nonce.data(), bytes.data() + 301, 24);
    a.ciphertext.assign(bytes.begin() + kScopedCiphertextOffset, bytes.begin() + kScopedCiphertextOffset + n);
    std::memcpy(a.signature.data(), bytes.data() + kScopedCiphertextOffset + n, 64);
    return a;
}

bool OrgScopedAnnouncement::verify_signature() const {
    auto msg = unsigned_bytes();
    msg.insert(msg.begin(), kScopedSignContext.begin(), kScopedSignContext.end());
    return verify_entity_signature(signer, msg, signature).has_value();
}

std::optional<std::vector<uint8_t>> OrgScopedAnnouncement::open(std::span<const uint8_t, 32> audience_secret) const {
    // At least the tag and the two length bytes; the sending side pads to
    // whole blocks, but a shorter body is still opened (its length field is
    // checked against what it holds).
    if (ciphertext.size() < crypto::kAeadTagLen + 2) return std::nullopt;
    const size_t padded = ciphertext.size() - crypto::kAeadTagLen;
    std::vector<uint8_t> plain(ciphertext.begin(), ciphertext.begin() + static_cast<std::ptrdiff_t>(padded));
    const auto ad = associated_data();
    bool ok = false;
    {
        crypto::Key32 key(audience_secret);
        const crypto::XChaCha20Poly1305 cipher(key);
        ok = cipher.open_in_place(nonce, ad, plain,
                                  std::span<const uint8_t, crypto::kAeadTagLen>(ciphertext.data() + padded, 16));
    }
    if (!ok) return std::nullopt;
    // A receiver takes only what the sending side makes: whole blocks, the
    // fewest that hold the length and the payload, zeros after them.
    const size_t len = load_le<uint16_t>(plain.data());
    bool shaped = padded % kScopedBlockLen == 0 && padded >= kScopedBlockLen &&
                  scoped_padded_len(len) == padded;
    for (size_t i = 2 + len; shaped && i < padded; ++i) shaped = plain[i] == 0;
    if (!shaped) {
        crypto::wipe(plain.data(), plain.size());
        return std::nullopt;
    }
    std::vector<uint8_t> payload(plain.begin() + 2, plain.begin() + 2 + static_cast<std::ptrdiff_t>(len));
    crypto::wipe(plain.data(), plain.size());
    return payload;
}

}  // namespace zor::identity
