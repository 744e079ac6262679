#include "identity/org_certificate.h"

#include <gtest/gtest.h>

#include "identity/test_keys.h"

namespace zor::identity {
namespace org_certificate_test {

using testing::keypair_n;

OrgCertificate signed_cert(std::uint64_t not_before, std::uint64_t not_after) {
    const EntityKeypair org = keypair_n(7);
    OrgCertificate c;
    c.org_id = org.entity_id().bytes;
    c.member = keypair_n(8).entity_id().bytes;
    c.not_before = not_before;
    c.not_after = not_after;
    c.generation = 3;
    c.extra = 0x0102030405060708;
    c.signature = org.sign(c.signing_bytes());
    return c;
}

TEST(OrgCertificate, LayoutAndSignedMessage) {
    const OrgCertificate c = signed_cert(1000, 2000);
    const auto wire = c.to_bytes();
    EXPECT_EQ(wire[64], 0xE8);  // 1000 LE
    EXPECT_EQ(wire[65], 0x03);
    EXPECT_EQ(wire[80], 3);
    EXPECT_EQ(wire[84], 0x08);
    const auto msg = c.signing_bytes();
    ASSERT_EQ(msg.size(), 107u);
    EXPECT_EQ(std::string(msg.begin(), msg.begin() + 15), "bqt-yft-dpbp-p0");
    EXPECT_TRUE(std::equal(msg.begin() + 15, msg.end(), wire.begin()));
    EXPECT_EQ(OrgCertificate::from_bytes(wire).value(), c);
    EXPECT_FALSE(OrgCertificate::from_bytes(std::span(wire).first(155)));
}

TEST(OrgCertificate, VerifyInOrder) {
    using K = OrgCertError::Kind;
    struct Case {
        const char* what;
        OrgCertificate cert;
        std::uint64_t now;
        std::uint64_t skew;
        std::optional<K> want;
    };
    OrgCertificate flipped = signed_cert(1000, 2000);
    flipped.signature[0] ^= 1;
    OrgCertificate bad_key = signed_cert(1000, 2000);
    bad_key.org_id = testing::not_a_point().bytes;
    const Case cases[] = {
        {"valid", signed_cert(1000, 2000), 1500, 0, std::nullopt},
        {"empty window", signed_cert(2000, 2000), 1500, 0, K::WindowEmpty},
        {"two years and a second", signed_cert(0, 63'072'001), 5, 0, K::WindowTooLong},
        {"two years", signed_cert(0, 63'072'000), 5, 0, std::nullopt},
        {"bad key", bad_key, 1500, 0, K::InvalidOrgPublicKey},
        {"flipped signature", flipped, 1500, 0, K::InvalidSignature},
        {"skew 301", signed_cert(1000, 2000), 1500, 301, K::SkewTooLarge},
        {"skew 300", signed_cert(1000, 2000), 1500, 300, std::nullopt},
        {"early within skew", signed_cert(1000, 2000), 700, 300, std::nullopt},
        {"early", signed_cert(1000, 2000), 699, 300, K::NotYetValid},
        {"late within skew", signed_cert(1000, 2000), 2299, 300, std::nullopt},
        {"late", signed_cert(1000, 2000), 2300, 300, K::Expired},
    };
    for (const Case& c : cases) {
        auto r = c.cert.check_at(c.now, c.skew);
        EXPECT_EQ(r ? std::nullopt : std::optional(r.error().kind), c.want) << c.what;
    }
}

}  // namespace org_certificate_test
}  // namespace zor::identity
