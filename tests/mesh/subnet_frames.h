#pragma once
// Test-side builders of subnet control-fact frames, written straight from the
// byte layout (offsets, little-endian integers, domain tag + frame[1..sig])
// without the code under test, and signed with a test ed25519 key.

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "crypto/ed25519.h"

namespace zor::mesh::testing {

using Key32 = std::array<std::uint8_t, 32>;

inline Key32 key32(std::uint8_t fill) {
    Key32 k;
    k.fill(fill);
    return k;
}

inline crypto::Ed25519SigningKey signing_key(std::uint8_t seed_byte) {
    const Key32 seed = key32(seed_byte);
    return crypto::Ed25519SigningKey::from_seed(seed);
}

inline void put_le(std::vector<std::uint8_t>& f, std::size_t at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) f.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_bytes(std::vector<std::uint8_t>& f, std::size_t at, const Key32& k) {
    for (std::size_t i = 0; i < 32; ++i) f.at(at + i) = k[i];
}

struct Head {
    Key32 authority = key32(0xA1);
    std::uint32_t subnet = 0x05000000;
    std::uint32_t epoch = 7;
};

// A frame of `len` bytes with the common head filled in; signer = key's public key.
inline std::vector<std::uint8_t> head_frame(std::uint8_t kind, std::size_t len, const Head& h,
                                            const crypto::Ed25519SigningKey& key) {
    std::vector<std::uint8_t> f(len, 0);
    f[0] = kind;
    f[1] = 1;
    put_bytes(f, 2, h.authority);
    put_le(f, 34, h.subnet, 4);
    put_le(f, 38, h.epoch, 4);
    put_bytes(f, 42, key.public_key());
    return f;
}

inline std::string_view tag_of(std::uint8_t kind) {
    switch (kind) {
        case 1: return "zor.subnet.descriptor.v1";
        case 2: return "zor.subnet.gateway-ad.v1";
        case 3: return "zor.subnet.export-policy.v1";
        case 4: return "zor.subnet.floor.v1";
        default: return "zor.subnet.subject-floor.v1";
    }
}

// The signed message: domain tag, then the frame without its kind byte and signature.
inline std::vector<std::uint8_t> message_of(const std::vector<std::uint8_t>& f) {
    const std::string_view tag = tag_of(f[0]);
    std::vector<std::uint8_t> m(tag.begin(), tag.end());
    m.insert(m.end(), f.begin() + 1, f.end() - 64);
    return m;
}

inline void sign_frame(std::vector<std::uint8_t>& f, const crypto::Ed25519SigningKey& key) {
    const auto sig = key.sign(message_of(f));
    std::memcpy(f.data() + f.size() - 64, sig.data(), 64);
}

inline std::vector<std::uint8_t> floor_frame(const crypto::Ed25519SigningKey& key, std::uint32_t floor,
                                             std::uint64_t revision, const Head& h = {},
                                             std::uint64_t opaque = 0x1122334455667788) {
    auto f = head_frame(4, 158, h, key);
    put_le(f, 74, floor, 4);
    put_le(f, 78, revision, 8);
    put_le(f, 86, opaque, 8);
    sign_frame(f, key);
    return f;
}

inline std::vector<std::uint8_t> subject_frame(const crypto::Ed25519SigningKey& key, const Key32& subject,
                                               std::uint8_t rights, std::uint32_t floor, std::uint64_t revision,
                                               const Head& h = {}) {
    auto f = head_frame(5, 191, h, key);
    put_bytes(f, 74, subject);
    f[106] = rights;
    put_le(f, 107, floor, 4);
    put_le(f, 111, revision, 8);
    put_le(f, 119, 0xCAFE, 8);
    sign_frame(f, key);
    return f;
}

inline std::vector<std::uint8_t> descriptor_frame(const crypto::Ed25519SigningKey& key, std::uint64_t revision,
                                                  const Head& h = {}) {
    auto f = head_frame(1, 154, h, key);
    put_le(f, 74, revision, 8);
    put_le(f, 82, 0xDEAD, 8);
    sign_frame(f, key);
    return f;
}

inline std::vector<std::uint8_t> gateway_frame(const crypto::Ed25519SigningKey& key, std::uint64_t not_before,
                                               std::uint64_t not_after, const Head& h = {}) {
    auto f = head_frame(2, 202, h, key);
    put_bytes(f, 74, key32(0x77));
    put_le(f, 106, 42, 8);
    put_le(f, 114, 3, 8);  // revision
    put_le(f, 122, not_before, 8);
    put_le(f, 130, not_after, 8);
    sign_frame(f, key);
    return f;
}

inline std::vector<std::uint8_t> export_frame(const crypto::Ed25519SigningKey& key, std::size_t n,
                                              std::uint64_t not_before = 100, std::uint64_t not_after = 200,
                                              const Head& h = {}) {
    auto f = head_frame(3, 163 + 8 * n, h, key);
    f[74] = static_cast<std::uint8_t>(n);
    for (std::size_t i = 0; i < n; ++i) put_le(f, 75 + 8 * i, 1000 + i, 8);
    put_le(f, 75 + 8 * n, 9, 8);  // revision
    put_le(f, 83 + 8 * n, not_before, 8);
    put_le(f, 91 + 8 * n, not_after, 8);
    sign_frame(f, key);
    return f;
}

}  // namespace zor::mesh::testing
