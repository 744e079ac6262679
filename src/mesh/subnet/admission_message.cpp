#include "mesh/subnet/admission_message.h"

#include <cstring>

#include "base/endian.h"
#include "mesh/subnet/error.h"

namespace zor::mesh {
namespace {

constexpr std::size_t kHead = 9;
constexpr std::size_t kPresentationMin = kHead + identity::kSubnetPresentationLen + 2;  // 249

template <std::size_t N>
std::array<std::uint8_t, N> take(std::span<const std::uint8_t> b, std::size_t at) {
    std::array<std::uint8_t, N> out;
    std::memcpy(out.data(), b.data() + at, N);
    return out;
}

}  // namespace

std::vector<std::uint8_t> SubnetAdmissionMessage::encode() const {
    std::vector<std::uint8_t> out(kHead);
    out[0] = type();
    store_le<std::uint64_t>(out.data() + 1, nonce);
    auto put = [&](std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); };
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, AdmissionChallenge>) {
                put(m.verifier);
                std::array<std::uint8_t, 8> g;
                store_le<std::uint64_t>(g.data(), m.session_generation);
                put(g);
                put(m.challenge);
            } else if constexpr (std::is_same_v<M, AdmissionPresentation>) {
                put(m.presentation.encode());
                std::array<std::uint8_t, 2> len;
                store_le<std::uint16_t>(len.data(), static_cast<std::uint16_t>(m.credential_set.size()));
                put(len);
                put(m.credential_set);
            } else if constexpr (std::is_same_v<M, AdmissionResult>) {
                out.push_back(m.code);
            } else if constexpr (std::is_same_v<M, AdmissionRelease>) {
                put(m.authority);
                std::array<std::uint8_t, 4> s;
                store_le<std::uint32_t>(s.data(), m.subnet.value);
                put(s);
            } else if constexpr (std::is_same_v<M, AdmissionReleaseResult>) {
                out.push_back(m.released ? 1 : 0);
            }
        },
        body);
    return out;
}

std::optional<SubnetAdmissionMessage> SubnetAdmissionMessage::decode(std::span<const std::uint8_t> b) {
    if (b.size() < kHead) return std::nullopt;
    SubnetAdmissionMessage m;
    m.nonce = load_le<std::uint64_t>(b.data() + 1);
    switch (b[0]) {
        case 1:
            if (b.size() != 9) return std::nullopt;
            m.body = AdmissionChallengeRequest{};
            return m;
        case 2: {
            if (b.size() != 81) return std::nullopt;
            AdmissionChallenge c;
            c.verifier = take<32>(b, 9);
            c.session_generation = load_le<std::uint64_t>(b.data() + 41);
            c.challenge = take<32>(b, 49);
            m.body = c;
            return m;
        }
        case 3: {
            if (b.size() < kPresentationMin) return std::nullopt;
            const std::uint8_t version = b[9];
            const std::uint8_t rights = b[182];
            const std::size_t len = load_le<std::uint16_t>(b.data() + 247);
            if (version != 1 || rights < 1 || rights > 7 || len > kAdmissionMaxCredentialSetLen ||
                b.size() != kPresentationMin + len)
                return std::nullopt;
            AdmissionPresentation p;
            p.presentation = *identity::SubnetPresentation::decode(b.subspan(9, identity::kSubnetPresentationLen));
            p.credential_set.assign(b.begin() + kPresentationMin, b.end());
            auto set = identity::SubnetCredentialSet::decode(p.credential_set);
            if (!set) return std::nullopt;
            p.decoded = std::move(*set);
            m.body = std::move(p);
            return m;
        }
        case 4:
            if (b.size() != 10 || (b[9] != kSubnetSuccessByte && b[9] >= 24)) return std::nullopt;
            m.body = AdmissionResult{b[9]};
            return m;
        case 5: {
            if (b.size() != 45) return std::nullopt;
            AdmissionRelease r;
            r.authority = take<32>(b, 9);
            r.subnet = SubnetId{load_le<std::uint32_t>(b.data() + 41)};
            m.body = r;
            return m;
        }
        case 6:
            if (b.size() != 10 || b[9] > 1) return std::nullopt;
            m.body = AdmissionReleaseResult{b[9] == 1};
            return m;
        default:
            return std::nullopt;
    }
}

}  // namespace zor::mesh
