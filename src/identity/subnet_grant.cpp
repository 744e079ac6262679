#include "identity/subnet_grant.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "base/endian.h"
#include "crypto/blake2s.h"

namespace zor::identity {
namespace {

constexpr std::string_view kSubnetGrantTag = "zor.subnet.grant.v1";
constexpr std::string_view kIssuerGrantTag = "zor.subnet.issuer-grant.v1";
constexpr std::string_view kPresentationTag = "zor.subnet.presentation.v1";
constexpr std::string_view kCredentialSetIdKey = "acs.bwxpln.afoxzue.d4";

// Fixed-layout cursor: every layout here has a known length checked before
// the first read, so positions never pass the buffer.
struct Put {
    std::uint8_t* p;
    template <class T>
    void le(T v) {
        store_le<T>(p, v);
        p += sizeof(T);
    }
    void bytes(std::span<const std::uint8_t> b) {
        std::memcpy(p, b.data(), b.size());
        p += b.size();
    }
};

struct Get {
    const std::uint8_t* p;
    template <class T>
    T le() {
        T v = load_le<T>(p);
        p += sizeof(T);
        return v;
    }
    template <std::size_t N>
    std::array<std::uint8_t, N> bytes() {
        std::array<std::uint8_t, N> out{};
        std::memcpy(out.data(), p, N);
        p += N;
        return out;
    }
};

template <std::size_t N>
std::vector<std::uint8_t> tagged(std::string_view tag, const std::array<std::uint8_t, N>& wire, std::size_t signed_len) {
    std::vector<std::uint8_t> out;
    out.reserve(tag.size() + signed_len);
    out.insert(out.end(), tag.begin(), tag.end());
    out.insert(out.end(), wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(signed_len));
    return out;
}

bool verify_with(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> message,
                 const crypto::Ed25519Signature& sig) {
    return static_cast<bool>(crypto::ed25519_verify_strict(key, message, sig));
}

std::uint64_t window(std::uint64_t not_before, std::uint64_t not_after) { return not_after - not_before; }

// The per-credential checks of decoding.
Result<void, SubnetErrorKind> check_fields(std::uint8_t version, std::uint8_t rights, std::uint64_t not_before,
                                           std::uint64_t not_after) {
    if (version != 1) return Err(SubnetErrorKind::InvalidFormat);
    if (rights < 1 || rights > 7) return Err(SubnetErrorKind::InvalidRights);
    if (not_before >= not_after) return Err(SubnetErrorKind::InvalidValidityWindow);
    return {};
}

}  // namespace

Result<void, SubnetErrorKind> subnet_window_current(std::uint64_t not_before, std::uint64_t not_after,
                                                    std::uint64_t now) {
    const std::uint64_t start = not_before > kSubnetClockSkewSecs ? not_before - kSubnetClockSkewSecs : 0;
    const std::uint64_t end = not_after > std::numeric_limits<std::uint64_t>::max() - kSubnetClockSkewSecs
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : not_after + kSubnetClockSkewSecs;
    if (now < start) return Err(SubnetErrorKind::NotYetValid);
    if (now >= end) return Err(SubnetErrorKind::Expired);
    return {};
}

// ---- grant

std::array<std::uint8_t, kSubnetGrantLen> SubnetGrant::encode() const {
    std::array<std::uint8_t, kSubnetGrantLen> out{};
    Put w{out.data()};
    w.le<std::uint8_t>(version);
    w.bytes(authority);
    w.le<std::uint32_t>(subnet.value);
    w.le<std::uint32_t>(topology_epoch);
    w.bytes(issuer);
    w.bytes(subject);
    w.le<std::uint8_t>(rights);
    w.le<std::uint32_t>(generation);
    w.le<std::uint64_t>(not_before);
    w.le<std::uint64_t>(not_after);
    w.le<std::uint64_t>(opaque);
    w.bytes(signature);
    return out;
}

std::optional<SubnetGrant> SubnetGrant::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != kSubnetGrantLen) return std::nullopt;
    SubnetGrant g;
    Get r{bytes.data()};
    g.version = r.le<std::uint8_t>();
    g.authority = r.bytes<32>();
    g.subnet = SubnetId{r.le<std::uint32_t>()};
    g.topology_epoch = r.le<std::uint32_t>();
    g.issuer = r.bytes<32>();
    g.subject = r.bytes<32>();
    g.rights = r.le<std::uint8_t>();
    g.generation = r.le<std::uint32_t>();
    g.not_before = r.le<std::uint64_t>();
    g.not_after = r.le<std::uint64_t>();
    g.opaque = r.le<std::uint64_t>();
    g.signature = r.bytes<64>();
    return g;
}

std::vector<std::uint8_t> SubnetGrant::signed_message() const { return tagged(kSubnetGrantTag, encode(), 134); }

Result<void, SubnetErrorKind> SubnetGrant::verify_signature() const {
    if (not_before >= not_after) return Err(SubnetErrorKind::InvalidValidityWindow);
    if (window(not_before, not_after) > kSubnetMaxSignedWindowSecs) return Err(SubnetErrorKind::LifetimeTooWide);
    if (!verify_with(issuer, signed_message(), signature)) return Err(SubnetErrorKind::InvalidSignature);
    return {};
}

// ---- issuer grant

std::array<std::uint8_t, kSubnetIssuerGrantLen> SubnetIssuerGrant::encode() const {
    std::array<std::uint8_t, kSubnetIssuerGrantLen> out{};
    Put w{out.data()};
    w.le<std::uint8_t>(version);
    w.bytes(authority);
    w.le<std::uint32_t>(subnet.value);
    w.le<std::uint32_t>(topology_epoch);
    w.bytes(delegate);
    w.le<std::uint8_t>(rights);
    w.le<std::uint32_t>(generation);
    w.le<std::uint64_t>(not_before);
    w.le<std::uint64_t>(not_after);
    w.bytes(signature);
    return out;
}

std::optional<SubnetIssuerGrant> SubnetIssuerGrant::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != kSubnetIssuerGrantLen) return std::nullopt;
    SubnetIssuerGrant g;
    Get r{bytes.data()};
    g.version = r.le<std::uint8_t>();
    g.authority = r.bytes<32>();
    g.subnet = SubnetId{r.le<std::uint32_t>()};
    g.topology_epoch = r.le<std::uint32_t>();
    g.delegate = r.bytes<32>();
    g.rights = r.le<std::uint8_t>();
    g.generation = r.le<std::uint32_t>();
    g.not_before = r.le<std::uint64_t>();
    g.not_after = r.le<std::uint64_t>();
    g.signature = r.bytes<64>();
    return g;
}

std::vector<std::uint8_t> SubnetIssuerGrant::signed_message() const { return tagged(kIssuerGrantTag, encode(), 94); }

// ---- credential set

std::vector<std::uint8_t> SubnetCredentialSet::encode() const {
    std::vector<std::uint8_t> out;
    const auto g = grant.encode();
    if (issuer) {
        const auto i = issuer->encode();
        out.reserve(kSubnetCredentialSetDelegatedLen);
        out.push_back(2);
        out.insert(out.end(), i.begin(), i.end());
    } else {
        out.reserve(kSubnetCredentialSetDirectLen);
        out.push_back(1);
    }
    out.insert(out.end(), g.begin(), g.end());
    return out;
}

Result<SubnetCredentialSet, SubnetErrorKind> SubnetCredentialSet::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return Err(SubnetErrorKind::InvalidFormat);
    SubnetCredentialSet set;
    std::span<const std::uint8_t> grant_bytes;
    if (bytes[0] == 1) {
        if (bytes.size() != kSubnetCredentialSetDirectLen) return Err(SubnetErrorKind::InvalidFormat);
        grant_bytes = bytes.subspan(1);
    } else if (bytes[0] == 2) {
        if (bytes.size() != kSubnetCredentialSetDelegatedLen) return Err(SubnetErrorKind::InvalidFormat);
        set.issuer = SubnetIssuerGrant::decode(bytes.subspan(1, kSubnetIssuerGrantLen));
        const SubnetIssuerGrant& i = *set.issuer;
        auto ok = check_fields(i.version, i.rights, i.not_before, i.not_after);
        if (!ok) return Err(ok.error());
        grant_bytes = bytes.subspan(1 + kSubnetIssuerGrantLen);
    } else {
        return Err(SubnetErrorKind::InvalidFormat);
    }
    set.grant = *SubnetGrant::decode(grant_bytes);
    const SubnetGrant& g = set.grant;
    auto ok = check_fields(g.version, g.rights, g.not_before, g.not_after);
    if (!ok) return Err(ok.error());
    return set;
}

SubnetCredentialSetId subnet_credential_set_id(std::span<const std::uint8_t> canonical) {
    const auto* key = reinterpret_cast<const std::uint8_t*>(kCredentialSetIdKey.data());
    const auto digest = crypto::blake2s_256_keyed(std::span<const std::uint8_t>(key, kCredentialSetIdKey.size()), canonical);
    SubnetCredentialSetId out;
    std::copy(digest.data(), digest.data() + out.size(), out.begin());
    return out;
}

SubnetCredentialSetId SubnetCredentialSet::id() const { return subnet_credential_set_id(encode()); }

Result<SubnetVerifiedGrant, SubnetErrorKind> SubnetCredentialSet::verify(const SubnetEntityId& expected_subject,
                                                                         const SubnetAuthorityConfig& authority,
                                                                         std::uint32_t topology_epoch,
                                                                         const SubnetFloorView& floors,
                                                                         std::uint64_t now) const {
    const SubnetGrant& g = grant;
    if (g.authority != authority.authority) return Err(SubnetErrorKind::WrongAuthority);
    if (authority.roots.empty()) return Err(SubnetErrorKind::UnknownAuthority);
    if (g.subject != expected_subject) return Err(SubnetErrorKind::WrongSubject);
    if (g.topology_epoch != topology_epoch) return Err(SubnetErrorKind::WrongTopologyEpoch);

    if (issuer) {
        const SubnetIssuerGrant& i = *issuer;
        if (i.authority != authority.authority) return Err(SubnetErrorKind::WrongAuthority);
        if (i.topology_epoch != topology_epoch) return Err(SubnetErrorKind::WrongTopologyEpoch);
        // A root is tried only for a sound window of at most 30 days; the
        // message is the same for every root, so it is built once.
        bool signed_by_root = false;
        if (i.not_before < i.not_after && window(i.not_before, i.not_after) <= kSubnetMaxSignedWindowSecs) {
            const std::vector<std::uint8_t> message = i.signed_message();
            for (const SubnetRootKey& root : authority.roots)
                if (verify_with(root, message, i.signature)) {
                    signed_by_root = true;
                    break;
                }
        }
        if (!signed_by_root) return Err(SubnetErrorKind::IssuerNotAuthorized);
        if (g.issuer != i.delegate) return Err(SubnetErrorKind::IssuerNotAuthorized);
        if (auto ok = g.verify_signature(); !ok) return Err(ok.error());
        if (!i.subnet.is_root() && !i.subnet.contains(g.subnet)) return Err(SubnetErrorKind::ScopeNotAncestor);
        const bool rights_within = (g.rights & ~i.rights) == 0;
        const bool window_within = g.not_before >= i.not_before && g.not_after <= i.not_after;
        if (!rights_within || !window_within) return Err(SubnetErrorKind::IssuerAttenuationBroadened);
        if (auto ok = subnet_window_current(i.not_before, i.not_after, now); !ok) return Err(ok.error());
        if (i.generation < floors.effective_floor(authority.authority, topology_epoch, i.subnet))
            return Err(SubnetErrorKind::Revoked);
    } else {
        if (!authority.has_root(g.issuer)) return Err(SubnetErrorKind::IssuerNotAuthorized);
        if (auto ok = g.verify_signature(); !ok) return Err(ok.error());
    }

    if (auto ok = subnet_window_current(g.not_before, g.not_after, now); !ok) return Err(ok.error());
    if (window(g.not_before, g.not_after) > authority.maximum_grant_lifetime_secs)
        return Err(SubnetErrorKind::LifetimeTooWide);
    if (g.generation < floors.effective_floor(authority.authority, topology_epoch, g.subnet))
        return Err(SubnetErrorKind::Revoked);

    SubnetVerifiedGrant out;
    out.authority = authority.authority;
    out.subject = g.subject;
    out.credential_set_id = id();
    out.not_after = g.not_after;
    out.floor_revision = floors.floor_revision(authority.authority);
    out.subnet = g.subnet;
    out.topology_epoch = g.topology_epoch;
    out.generation = g.generation;
    out.rights = g.rights;
    out.delegated = issuer.has_value();
    return out;
}

// ---- presentation

std::array<std::uint8_t, kSubnetPresentationLen> SubnetPresentation::encode() const {
    std::array<std::uint8_t, kSubnetPresentationLen> out{};
    Put w{out.data()};
    w.le<std::uint8_t>(version);
    w.bytes(subject);
    w.bytes(credential_set_id);
    w.le<std::uint64_t>(session_generation);
    w.bytes(verifier);
    w.bytes(challenge);
    w.bytes(authority);
    w.le<std::uint32_t>(subnet.value);
    w.le<std::uint8_t>(rights);
    w.bytes(signature);
    return out;
}

std::optional<SubnetPresentation> SubnetPresentation::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != kSubnetPresentationLen) return std::nullopt;
    SubnetPresentation p;
    Get r{bytes.data()};
    p.version = r.le<std::uint8_t>();
    p.subject = r.bytes<32>();
    p.credential_set_id = r.bytes<32>();
    p.session_generation = r.le<std::uint64_t>();
    p.verifier = r.bytes<32>();
    p.challenge = r.bytes<32>();
    p.authority = r.bytes<32>();
    p.subnet = SubnetId{r.le<std::uint32_t>()};
    p.rights = r.le<std::uint8_t>();
    p.signature = r.bytes<64>();
    return p;
}

std::vector<std::uint8_t> SubnetPresentation::signed_message() const {
    return tagged(kPresentationTag, encode(), 174);
}

Result<void, SubnetErrorKind> SubnetPresentation::verify_signature() const {
    if (!verify_with(subject, signed_message(), signature)) return Err(SubnetErrorKind::InvalidSignature);
    return {};
}

}  // namespace zor::identity
