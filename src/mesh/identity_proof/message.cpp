#include "mesh/identity_proof/message.h"

#include <algorithm>

#include "base/endian.h"

namespace zor::mesh {
namespace {

constexpr std::string_view kRefusalTexts[] = {
    "verifier busy",
    "no live challenge",
    "session incarnation replaced",
    "claimed subject is not this session's peer",
    "transcript signature did not verify",
    "a different entity is already pinned to this routing id",
};
constexpr size_t kLengths[] = {9, 73, 137, 11};

template <size_t N>
void put(std::vector<uint8_t>& out, const std::array<uint8_t, N>& a) {
    out.insert(out.end(), a.begin(), a.end());
}
template <size_t N>
std::array<uint8_t, N> take(std::span<const uint8_t> e, size_t at) {
    std::array<uint8_t, N> a;
    std::copy_n(e.begin() + static_cast<std::ptrdiff_t>(at), N, a.begin());
    return a;
}

}  // namespace

std::string_view refusal_text(std::optional<IdentityProofRefusal> r) noexcept {
    if (!r) return "no reason given";
    return kRefusalTexts[static_cast<size_t>(*r)];
}

std::vector<uint8_t> encode_identity_proof(const IdentityProofMessage& m) {
    std::vector<uint8_t> out;
    out.reserve(kIdentityProofBufferLen);
    out.push_back(static_cast<uint8_t>(m.index()));
    std::visit([&](const auto& v) {
        uint8_t nonce[8];
        store_le<uint64_t>(nonce, v.nonce);
        out.insert(out.end(), nonce, nonce + 8);
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ProofChallenge>) {
            put(out, v.verifier.bytes);
            put(out, v.challenge);
        } else if constexpr (std::is_same_v<T, ProofSubmission>) {
            put(out, v.prover.bytes);
            put(out, v.challenge);
            put(out, v.signature);
        } else if constexpr (std::is_same_v<T, ProofVerdict>) {
            out.push_back(v.accepted ? 1 : 0);
            out.push_back(v.refusal ? static_cast<uint8_t>(static_cast<uint8_t>(*v.refusal) + 1) : 0);
        }
    }, m);
    return out;
}

std::optional<IdentityProofMessage> decode_identity_proof(std::span<const uint8_t> e) {
    if (e.size() < 9 || e[0] > 3 || e.size() != kLengths[e[0]]) return std::nullopt;
    const uint64_t nonce = load_le<uint64_t>(e.data() + 1);
    switch (e[0]) {
        case 0:
            return ProofChallengeRequest{nonce};
        case 1:
            return ProofChallenge{nonce, identity::EntityId{take<32>(e, 9)}, take<32>(e, 41)};
        case 2:
            return ProofSubmission{nonce, identity::EntityId{take<32>(e, 9)}, take<32>(e, 41), take<64>(e, 73)};
        default: {
            if (e[9] > 1 || e[10] > 6) return std::nullopt;
            std::optional<IdentityProofRefusal> r;
            if (e[10] != 0) r = static_cast<IdentityProofRefusal>(e[10] - 1);
            return ProofVerdict{nonce, e[9] == 1, r};
        }
    }
}

}  // namespace zor::mesh
