#include "identity/subnet_fact.h"

#include <algorithm>
#include <cstring>

#include "base/endian.h"

namespace zor::identity {
namespace {

// Bounds-checked little-endian reader over a frame whose length was already
// checked against the kind; the checks here are the second line.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> b, std::size_t pos) : b_(b), pos_(pos) {}
    template <class T>
    T le() {
        T v{};
        if (pos_ + sizeof(T) <= b_.size()) v = load_le<T>(b_.data() + pos_);
        pos_ += sizeof(T);
        return v;
    }
    template <std::size_t N>
    std::array<std::uint8_t, N> bytes() {
        std::array<std::uint8_t, N> out{};
        if (pos_ + N <= b_.size()) std::memcpy(out.data(), b_.data() + pos_, N);
        pos_ += N;
        return out;
    }

  private:
    std::span<const std::uint8_t> b_;
    std::size_t pos_;
};

class Writer {
  public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
    template <class T>
    void le(T v) {
        const std::size_t at = out_.size();
        out_.resize(at + sizeof(T));
        store_le<T>(out_.data() + at, v);
    }
    void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

  private:
    std::vector<std::uint8_t>& out_;
};

std::size_t frame_len(const SubnetFactBody& body) {
    switch (body.index()) {
        case 0: return kSubnetDescriptorLen;
        case 1: return kSubnetGatewayAdLen;
        case 2: return kSubnetExportPolicyBaseLen + 8 * std::get<2>(body).entries.size();
        case 3: return kSubnetRevocationFloorLen;
        default: return kSubnetSubjectFloorLen;
    }
}

// Everything after the kind byte and before the signature.
void write_signed_part(const SubnetControlFact& f, std::vector<std::uint8_t>& out) {
    Writer w(out);
    w.le<std::uint8_t>(kSubnetFactVersion);
    w.bytes(f.authority);
    w.le<std::uint32_t>(f.subnet.value);
    w.le<std::uint32_t>(f.topology_epoch);
    w.bytes(f.signer);
    std::visit(
        [&](const auto& b) {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, SubnetDescriptorBody>) {
                w.le<std::uint64_t>(b.revision);
                w.le<std::uint64_t>(b.opaque);
            } else if constexpr (std::is_same_v<B, SubnetGatewayAdBody>) {
                w.bytes(b.opaque32);
                w.le<std::uint64_t>(b.opaque);
                w.le<std::uint64_t>(b.revision);
                w.le<std::uint64_t>(b.not_before);
                w.le<std::uint64_t>(b.not_after);
            } else if constexpr (std::is_same_v<B, SubnetExportPolicyBody>) {
                // The encoder is handed facts that came out of decode() or
                // were built by a caller; more than 16 entries is the
                // caller's error and would not decode, so it is cut here
                // rather than written as a frame no peer accepts.
                const std::size_t n = std::min(b.entries.size(), kSubnetExportPolicyMaxEntries);
                w.le<std::uint8_t>(static_cast<std::uint8_t>(n));
                for (std::size_t i = 0; i < n; ++i) w.le<std::uint64_t>(b.entries[i]);
                w.le<std::uint64_t>(b.revision);
                w.le<std::uint64_t>(b.not_before);
                w.le<std::uint64_t>(b.not_after);
            } else if constexpr (std::is_same_v<B, SubnetRevocationFloorBody>) {
                w.le<std::uint32_t>(b.floor);
                w.le<std::uint64_t>(b.revision);
                w.le<std::uint64_t>(b.opaque);
            } else {
                w.bytes(b.subject);
                w.le<std::uint8_t>(b.rights);
                w.le<std::uint32_t>(b.floor);
                w.le<std::uint64_t>(b.revision);
                w.le<std::uint64_t>(b.opaque);
            }
        },
        f.body);
}

}  // namespace

std::string_view subnet_fact_kind_name(SubnetFactKind kind) noexcept {
    switch (kind) {
        case SubnetFactKind::Descriptor: return "descriptor";
        case SubnetFactKind::GatewayAdvertisement: return "gateway_advertisement";
        case SubnetFactKind::ExportPolicy: return "export_policy";
        case SubnetFactKind::RevocationFloor: return "revocation_floor";
        case SubnetFactKind::SubjectFloor: return "subject_floor";
    }
    return "unknown";
}

std::string_view subnet_fact_domain_tag(SubnetFactKind kind) noexcept {
    switch (kind) {
        case SubnetFactKind::Descriptor: return "zor.subnet.descriptor.v1";
        case SubnetFactKind::GatewayAdvertisement: return "zor.subnet.gateway-ad.v1";
        case SubnetFactKind::ExportPolicy: return "zor.subnet.export-policy.v1";
        case SubnetFactKind::RevocationFloor: return "zor.subnet.floor.v1";
        case SubnetFactKind::SubjectFloor: return "zor.subnet.subject-floor.v1";
    }
    return {};
}

Result<SubnetControlFact, SubnetErrorKind> SubnetControlFact::decode(std::span<const std::uint8_t> frame) {
    const auto bad = Err(SubnetErrorKind::InvalidFormat);
    if (frame.size() < 2) return bad;
    const std::uint8_t kind = frame[0];
    if (kind < 1 || kind > 5 || frame[1] != kSubnetFactVersion) return bad;

    std::size_t want = 0;
    switch (kind) {
        case 1: want = kSubnetDescriptorLen; break;
        case 2: want = kSubnetGatewayAdLen; break;
        case 3: {
            if (frame.size() < kSubnetExportPolicyBaseLen) return bad;
            const std::size_t n = frame[kSubnetFactHeadLen];
            if (n > kSubnetExportPolicyMaxEntries) return bad;
            want = kSubnetExportPolicyBaseLen + 8 * n;
            break;
        }
        case 4: want = kSubnetRevocationFloorLen; break;
        default: want = kSubnetSubjectFloorLen; break;
    }
    if (frame.size() != want) return bad;

    SubnetControlFact f;
    Reader r(frame, 2);
    f.authority = r.bytes<32>();
    f.subnet = SubnetId{r.le<std::uint32_t>()};
    f.topology_epoch = r.le<std::uint32_t>();
    f.signer = r.bytes<32>();
    switch (kind) {
        case 1: {
            SubnetDescriptorBody b;
            b.revision = r.le<std::uint64_t>();
            b.opaque = r.le<std::uint64_t>();
            f.body = b;
            break;
        }
        case 2: {
            SubnetGatewayAdBody b;
            b.opaque32 = r.bytes<32>();
            b.opaque = r.le<std::uint64_t>();
            b.revision = r.le<std::uint64_t>();
            b.not_before = r.le<std::uint64_t>();
            b.not_after = r.le<std::uint64_t>();
            if (b.not_before >= b.not_after) return Err(SubnetErrorKind::InvalidValidityWindow);
            f.body = b;
            break;
        }
        case 3: {
            SubnetExportPolicyBody b;
            const std::size_t n = r.le<std::uint8_t>();  // <= 16, checked above
            b.entries.reserve(n);
            for (std::size_t i = 0; i < n; ++i) b.entries.push_back(r.le<std::uint64_t>());
            b.revision = r.le<std::uint64_t>();
            b.not_before = r.le<std::uint64_t>();
            b.not_after = r.le<std::uint64_t>();
            if (b.not_before >= b.not_after) return Err(SubnetErrorKind::InvalidValidityWindow);
            f.body = std::move(b);
            break;
        }
        case 4: {
            SubnetRevocationFloorBody b;
            b.floor = r.le<std::uint32_t>();
            b.revision = r.le<std::uint64_t>();
            b.opaque = r.le<std::uint64_t>();
            f.body = b;
            break;
        }
        default: {
            SubnetSubjectFloorBody b;
            b.subject = r.bytes<32>();
            b.rights = r.le<std::uint8_t>();
            b.floor = r.le<std::uint32_t>();
            b.revision = r.le<std::uint64_t>();
            b.opaque = r.le<std::uint64_t>();
            if (b.rights < 1 || b.rights > 7) return Err(SubnetErrorKind::InvalidRights);
            f.body = b;
            break;
        }
    }
    f.signature = r.bytes<kSubnetFactSignatureLen>();
    return f;
}

std::vector<std::uint8_t> SubnetControlFact::encode() const {
    std::vector<std::uint8_t> out;
    out.reserve(frame_len(body));
    out.push_back(static_cast<std::uint8_t>(kind()));
    write_signed_part(*this, out);
    out.insert(out.end(), signature.begin(), signature.end());
    return out;
}

std::vector<std::uint8_t> SubnetControlFact::signed_message() const {
    const std::string_view tag = subnet_fact_domain_tag(kind());
    std::vector<std::uint8_t> out;
    out.reserve(tag.size() + frame_len(body));
    out.insert(out.end(), tag.begin(), tag.end());
    write_signed_part(*this, out);
    return out;
}

Result<void, SubnetErrorKind> verify_subnet_fact(const SubnetControlFact& fact,
                                                 const SubnetAuthorityConfig& authority) {
    if (fact.authority != authority.authority) return Err(SubnetErrorKind::WrongAuthority);
    if (authority.roots.empty()) return Err(SubnetErrorKind::UnknownAuthority);
    if (!authority.has_root(fact.signer)) return Err(SubnetErrorKind::IssuerNotAuthorized);
    const std::vector<std::uint8_t> message = fact.signed_message();
    if (!crypto::ed25519_verify_strict(fact.signer, message, fact.signature))
        return Err(SubnetErrorKind::InvalidSignature);
    return {};
}

}  // namespace zor::identity
