#include "identity/org_scoped.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/endian.h"
#include "identity/test_keys.h"

namespace zor::identity {
namespace org_scoped_test {

using testing::keypair_n;

struct Fixture {
    EntityKeypair node = keypair_n(1);
    EntityKeypair org = keypair_n(2);
    OrgCertificate cert;
    Bytes32 binding{};
    Bytes32 grant{};
    std::array<uint8_t, 32> secret{};

    Fixture() {
        cert.org_id = org.entity_id().bytes;
        cert.member = node.entity_id().bytes;
        cert.not_before = 1000;
        cert.not_after = 2000;
        cert.generation = 4;
        cert.signature = org.sign(cert.signing_bytes());
        binding.fill(0x33);
        secret.fill(0x5a);
    }

    Result<OrgScopedAnnouncement, ScopedAnnouncementError> build(std::span<const uint8_t> payload,
                                                                 const EntityKeypair* kp = nullptr) const {
        return OrgScopedAnnouncement::build(kp ? *kp : node, org.entity_id().bytes, cert, binding, grant, 77, 1500,
                                            secret, payload);
    }
};

// Opens with libsodium directly and checks the signature with it, so the
// layout is checked against an independent reading of the wire bytes.
std::optional<std::vector<uint8_t>> independent_open(std::span<const uint8_t> wire, std::span<const uint8_t, 32> key,
                                                     bool* signature_ok) {
    const size_t n = load_le<uint16_t>(wire.data() + 325);
    std::vector<uint8_t> ad;
    ad.insert(ad.end(), wire.begin() + 1, wire.begin() + 65);      // signer, owner org
    ad.insert(ad.end(), wire.begin() + 221, wire.begin() + 301);   // binding, grant, value, expiry
    std::vector<uint8_t> plain(n - 16);
    unsigned long long plain_len = 0;
    const bool opened = crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr,
                                                                   wire.data() + 327, n, ad.data(), ad.size(),
                                                                   wire.data() + 301, key.data()) == 0;
    std::vector<uint8_t> msg(kScopedSignContext.begin(), kScopedSignContext.end());
    msg.insert(msg.end(), wire.begin(), wire.begin() + 327 + static_cast<std::ptrdiff_t>(n));
    *signature_ok = crypto_sign_verify_detached(wire.data() + 327 + n, msg.data(), msg.size(), wire.data() + 1) == 0;
    if (!opened) return std::nullopt;
    return plain;
}

TEST(OrgScopedAnnouncement, EmptyPayloadSealsOneBlockAndReadsBackIndependently) {
    Fixture f;
    auto a = f.build({});
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->ciphertext.size(), 272u);
    const auto wire = a->to_bytes();
    ASSERT_EQ(wire.size(), 327u + 272u + 64u);
    EXPECT_EQ(wire[0], 1);
    EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 253, wire.begin() + 285), std::vector<uint8_t>(32, 0));
    EXPECT_EQ(load_le<uint64_t>(wire.data() + 285), 77u);
    EXPECT_EQ(load_le<uint64_t>(wire.data() + 293), 1500u);
    bool sig_ok = false;
    auto plain = independent_open(wire, f.secret, &sig_ok);
    EXPECT_TRUE(sig_ok);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, std::vector<uint8_t>(256, 0));  // length 0, then 254 zeros
}

TEST(OrgScopedAnnouncement, PaddingAndSizeLimit) {
    Fixture f;
    struct Case {
        size_t payload;
        size_t ciphertext;  // 0: TooLarge
        size_t padded;
    };
    const Case cases[] = {{254, 272, 256}, {255, 528, 512}, {5630, 5648, 5632}, {5631, 0, 5888}, {6000, 0, 6144}};
    for (const auto& c : cases) {
        const std::vector<uint8_t> payload(c.payload, 0xab);
        auto a = f.build(payload);
        if (c.ciphertext) {
            ASSERT_TRUE(a.has_value()) << c.payload;
            EXPECT_EQ(a->ciphertext.size(), c.ciphertext);
            auto opened = a->open(f.secret);
            ASSERT_TRUE(opened);
            EXPECT_EQ(*opened, payload);
        } else {
            ASSERT_FALSE(a.has_value()) << c.payload;
            EXPECT_EQ(a.error(), (ScopedAnnouncementError{ScopedAnnouncementError::Kind::TooLarge, c.padded, 5737}));
        }
    }
}

TEST(OrgScopedAnnouncement, FreshNonceEachBuildAndBothVerify) {
    Fixture f;
    const std::vector<uint8_t> payload = {1, 2, 3};
    auto a = f.build(payload);
    auto b = f.build(payload);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->nonce, b->nonce);
    EXPECT_NE(a->ciphertext, b->ciphertext);
    for (const auto* x : {&*a, &*b}) {
        auto decoded = OrgScopedAnnouncement::decode(x->to_bytes());
        ASSERT_TRUE(decoded);
        EXPECT_TRUE(decoded->verify_signature());
        EXPECT_EQ(decoded->owner_cert, f.cert);
        EXPECT_EQ(decoded->open(f.secret), payload);
    }
}

TEST(OrgScopedAnnouncement, PublicOnlyKeypairIsNoSigningKey) {
    Fixture f;
    const auto pub = EntityKeypair::public_only(f.node.entity_id());
    auto a = f.build(std::vector<uint8_t>{1}, &pub);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().kind, ScopedAnnouncementError::Kind::NoSigningKey);
}

TEST(OrgScopedAnnouncement, TamperingWrongSecretAndBadShapes) {
    Fixture f;
    auto a = f.build(std::vector<uint8_t>{9, 9});
    ASSERT_TRUE(a);
    const auto wire = a->to_bytes();

    // Any flipped byte before the signature breaks the signature.
    for (size_t at : {size_t{1}, size_t{100}, size_t{290}, size_t{330}}) {
        auto bad = wire;
        bad[at] ^= 1;
        auto d = OrgScopedAnnouncement::decode(bad);
        ASSERT_TRUE(d) << at;
        EXPECT_FALSE(d->verify_signature()) << at;
    }
    // A wrong secret does not open; a changed header field does not either
    // (it is associated data), even with the right secret.
    std::array<uint8_t, 32> other{};
    other.fill(0x5b);
    EXPECT_FALSE(a->open(other));
    auto moved = *a;
    moved.expiry += 1;
    EXPECT_FALSE(moved.open(f.secret));

    // Shapes: version, length field, truncation, trailing bytes.
    auto v2 = wire;
    v2[0] = 2;
    EXPECT_FALSE(OrgScopedAnnouncement::decode(v2));
    EXPECT_FALSE(OrgScopedAnnouncement::decode(std::span(wire).first(wire.size() - 1)));
    auto longer = wire;
    longer.push_back(0);
    EXPECT_FALSE(OrgScopedAnnouncement::decode(longer));
    auto lied = wire;
    store_le(lied.data() + 325, static_cast<uint16_t>(15));
    EXPECT_FALSE(OrgScopedAnnouncement::decode(lied));
    EXPECT_FALSE(OrgScopedAnnouncement::decode(std::vector<uint8_t>(kScopedMaxLen + 1, 1)));
}

// Re-seals `plain` into `a` under `secret`, as a sender that pads wrongly
// would.
void reseal(OrgScopedAnnouncement& a, std::vector<uint8_t> plain, std::span<const uint8_t, 32> secret) {
    const crypto::XChaCha20Poly1305 cipher{crypto::Key32(secret)};
    const auto tag = cipher.seal_in_place(a.nonce, a.associated_data(), plain);
    plain.insert(plain.end(), tag.begin(), tag.end());
    a.ciphertext = std::move(plain);
}

TEST(OrgScopedAnnouncement, OpeningTakesOnlyMinimalZeroPadding) {
    Fixture f;
    auto a = *f.build(std::vector<uint8_t>{7});
    std::vector<uint8_t> plain(512, 0);
    plain[0] = 200;  // 200 bytes fit one block: two are not minimal
    reseal(a, plain, f.secret);
    EXPECT_FALSE(a.open(f.secret));
    plain.assign(256, 0);
    plain[0] = 3;
    plain[5] = 1;  // padding byte not zero
    reseal(a, plain, f.secret);
    EXPECT_FALSE(a.open(f.secret));
    plain[5] = 0;
    reseal(a, plain, f.secret);
    EXPECT_EQ(a.open(f.secret), (std::vector<uint8_t>{0, 0, 0}));
    plain.assign(300, 0);  // not whole blocks
    reseal(a, plain, f.secret);
    EXPECT_FALSE(a.open(f.secret));
}

}  // namespace org_scoped_test
}  // namespace zor::identity
