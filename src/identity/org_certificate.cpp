#include "identity/org_certificate.h"

#include <cstring>
#include <limits>
#include <string_view>

#include "base/endian.h"

namespace zor::identity {
namespace {

constexpr std::string_view kCertificateTag = "bqt-yft-dpbp-p0";
constexpr std::size_t kSignedLen = 92;

OrgCertError cert_error(OrgCertError::Kind k) { return OrgCertError{k}; }

}  // namespace

std::array<std::uint8_t, kOrgCertificateLen> OrgCertificate::to_bytes() const {
    std::array<std::uint8_t, kOrgCertificateLen> out{};
    std::memcpy(out.data(), org_id.data(), 32);
    std::memcpy(out.data() + 32, member.data(), 32);
    store_le<std::uint64_t>(out.data() + 64, not_before);
    store_le<std::uint64_t>(out.data() + 72, not_after);
    store_le<std::uint32_t>(out.data() + 80, generation);
    store_le<std::uint64_t>(out.data() + 84, opaque);
    std::memcpy(out.data() + 92, signature.data(), 64);
    return out;
}

Result<OrgCertificate, OrgCertError> OrgCertificate::from_bytes(std::span<const std::uint8_t> b) {
    if (b.size() != kOrgCertificateLen) return Err(cert_error(OrgCertError::Kind::InvalidWireFormat));
    OrgCertificate c;
    std::memcpy(c.org_id.data(), b.data(), 32);
    std::memcpy(c.member.data(), b.data() + 32, 32);
    c.not_before = load_le<std::uint64_t>(b.data() + 64);
    c.not_after = load_le<std::uint64_t>(b.data() + 72);
    c.generation = load_le<std::uint32_t>(b.data() + 80);
    c.opaque = load_le<std::uint64_t>(b.data() + 84);
    std::memcpy(c.signature.data(), b.data() + 92, 64);
    return c;
}

std::vector<std::uint8_t> OrgCertificate::signed_message() const {
    const auto wire = to_bytes();
    std::vector<std::uint8_t> out(kCertificateTag.size() + kSignedLen);
    std::memcpy(out.data(), kCertificateTag.data(), kCertificateTag.size());
    std::memcpy(out.data() + kCertificateTag.size(), wire.data(), kSignedLen);
    return out;
}

Result<void, OrgCertError> OrgCertificate::verify_signature() const {
    if (not_after <= not_before) return Err(cert_error(OrgCertError::Kind::WindowEmpty));
    if (not_after - not_before > kMaxOrgCertificateWindowSecs) return Err(cert_error(OrgCertError::Kind::WindowTooLong));
    EntityId org;
    org.bytes = org_id;
    auto ok = verify_entity_signature(org, signed_message(), signature);
    if (!ok) {
        return Err(cert_error(ok.error().kind == EntityError::Kind::InvalidPublicKey
                                  ? OrgCertError::Kind::InvalidOrgPublicKey
                                  : OrgCertError::Kind::InvalidSignature));
    }
    return {};
}

Result<void, OrgCertError> OrgCertificate::verify(std::uint64_t now, std::uint64_t skew_secs) const {
    if (auto ok = verify_signature(); !ok) return ok;
    if (skew_secs > kMaxOrgCertificateSkewSecs) return Err(cert_error(OrgCertError::Kind::SkewTooLarge));
    const std::uint64_t start = not_before > skew_secs ? not_before - skew_secs : 0;
    const std::uint64_t end = not_after > std::numeric_limits<std::uint64_t>::max() - skew_secs
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : not_after + skew_secs;
    if (now < start) return Err(cert_error(OrgCertError::Kind::NotYetValid));
    if (now >= end) return Err(cert_error(OrgCertError::Kind::Expired));
    return {};
}

}  // namespace zor::identity
