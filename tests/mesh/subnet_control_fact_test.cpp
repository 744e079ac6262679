#include "mesh/subnet/control_fact.h"

#include <gtest/gtest.h>

#include "mesh/subnet_frames.h"

namespace zor::mesh {
namespace subnet_control_fact_test {

using namespace zor::mesh::testing;

TEST(SubnetControlFact, DecodesFloorFramesFieldByField) {
    const auto key = signing_key(1);
    const Head h{key32(0xA1), 0x05070000, 9};
    {
        const auto frame = floor_frame(key, 12, 34, h, 0x0102030405060708);
        const auto fact = SubnetControlFact::decode(frame);
        ASSERT_TRUE(fact.has_value());
        EXPECT_EQ(fact->kind(), SubnetFactKind::RevocationFloor);
        EXPECT_EQ(fact->authority, h.authority);
        EXPECT_EQ(fact->subnet.value, 0x05070000u);
        EXPECT_EQ(fact->topology_epoch, 9u);
        EXPECT_EQ(fact->signer, key.public_key());
        const auto& b = std::get<SubnetRevocationFloorBody>(fact->body);
        EXPECT_EQ(b.floor, 12u);
        EXPECT_EQ(b.revision, 34u);
        EXPECT_EQ(b.opaque, 0x0102030405060708u);
        EXPECT_EQ(fact->encode(), frame);
        const auto msg = fact->signed_message();
        EXPECT_EQ(msg.size(), 112u);
        EXPECT_EQ(msg, message_of(frame));
    }
    {
        const auto frame = subject_frame(key, key32(0x5B), 5, 77, 88, h);
        const auto fact = SubnetControlFact::decode(frame);
        ASSERT_TRUE(fact.has_value());
        EXPECT_EQ(fact->kind(), SubnetFactKind::SubjectFloor);
        const auto& b = std::get<SubnetSubjectFloorBody>(fact->body);
        EXPECT_EQ(b.subject, key32(0x5B));
        EXPECT_EQ(b.rights, 5);
        EXPECT_EQ(b.floor, 77u);
        EXPECT_EQ(b.revision, 88u);
        EXPECT_EQ(b.opaque, 0xCAFEu);
        EXPECT_EQ(fact->encode(), frame);
        EXPECT_EQ(fact->signed_message().size(), 153u);
        EXPECT_EQ(fact->signed_message(), message_of(frame));
    }
}

TEST(SubnetControlFact, EveryKindRoundTripsAndSignsTheFrameWithoutKindAndSignature) {
    const auto key = signing_key(1);
    struct Case {
        std::vector<std::uint8_t> frame;
        SubnetFactKind kind;
        const char* name;
        std::size_t message_len;
    };
    const Case cases[] = {
        {descriptor_frame(key, 5), SubnetFactKind::Descriptor, "descriptor", 113},
        {gateway_frame(key, 10, 20), SubnetFactKind::GatewayAdvertisement, "gateway_advertisement", 161},
        {export_frame(key, 0), SubnetFactKind::ExportPolicy, "export_policy", 27 + 98},
        {export_frame(key, 16), SubnetFactKind::ExportPolicy, "export_policy", 27 + 98 + 128},
        {floor_frame(key, 1, 1), SubnetFactKind::RevocationFloor, "revocation_floor", 112},
        {subject_frame(key, key32(2), 1, 1, 1), SubnetFactKind::SubjectFloor, "subject_floor", 153},
    };
    for (const auto& c : cases) {
        const auto fact = SubnetControlFact::decode(c.frame);
        ASSERT_TRUE(fact.has_value()) << c.name;
        EXPECT_EQ(fact->kind(), c.kind);
        EXPECT_EQ(subnet_fact_kind_name(fact->kind()), c.name);
        EXPECT_EQ(fact->encode(), c.frame) << c.name;
        EXPECT_EQ(fact->signed_message().size(), c.message_len) << c.name;
        EXPECT_EQ(fact->signed_message(), message_of(c.frame)) << c.name;
    }
    const auto policy = SubnetControlFact::decode(export_frame(key, 3));
    ASSERT_TRUE(policy.has_value());
    EXPECT_EQ(std::get<SubnetExportPolicyBody>(policy->body).entries, (std::vector<std::uint64_t>{1000, 1001, 1002}));
}

TEST(SubnetControlFact, RefusesWrongLengthVersionKindWindowAndRights) {
    const auto key = signing_key(1);
    auto with = [](std::vector<std::uint8_t> f, std::size_t at, std::uint8_t v) {
        f.at(at) = v;
        return f;
    };
    auto resized = [](std::vector<std::uint8_t> f, std::size_t n) {
        f.resize(n, 0);
        return f;
    };
    const auto desc = descriptor_frame(key, 1);
    const auto flr = floor_frame(key, 1, 1);
    const auto subj = subject_frame(key, key32(2), 1, 1, 1);
    const auto gw = gateway_frame(key, 10, 20);
    const auto ex2 = export_frame(key, 2);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> frame;
        SubnetErrorKind want;
    };
    const Case cases[] = {
        {"empty", {}, SubnetErrorKind::InvalidFormat},
        {"kind byte only", {4}, SubnetErrorKind::InvalidFormat},
        {"kind 0", with(flr, 0, 0), SubnetErrorKind::InvalidFormat},
        {"kind 6", resized(with(flr, 0, 6), 158), SubnetErrorKind::InvalidFormat},
        {"descriptor version 2", with(desc, 1, 2), SubnetErrorKind::InvalidFormat},
        {"floor version 0", with(flr, 1, 0), SubnetErrorKind::InvalidFormat},
        {"descriptor 153", resized(desc, 153), SubnetErrorKind::InvalidFormat},
        {"descriptor 155", resized(desc, 155), SubnetErrorKind::InvalidFormat},
        {"gateway 201", resized(gw, 201), SubnetErrorKind::InvalidFormat},
        {"floor 157", resized(flr, 157), SubnetErrorKind::InvalidFormat},
        {"floor 159", resized(flr, 159), SubnetErrorKind::InvalidFormat},
        {"floor as subject length", resized(flr, 191), SubnetErrorKind::InvalidFormat},
        {"subject 190", resized(subj, 190), SubnetErrorKind::InvalidFormat},
        {"export shorter than 163", resized(export_frame(key, 0), 162), SubnetErrorKind::InvalidFormat},
        {"export n=17", resized(with(export_frame(key, 16), 74, 17), 163 + 8 * 17), SubnetErrorKind::InvalidFormat},
        {"export count above length", with(ex2, 74, 3), SubnetErrorKind::InvalidFormat},
        {"export count below length", with(ex2, 74, 1), SubnetErrorKind::InvalidFormat},
        {"gateway window empty", gateway_frame(key, 20, 20), SubnetErrorKind::InvalidValidityWindow},
        {"gateway window reversed", gateway_frame(key, 21, 20), SubnetErrorKind::InvalidValidityWindow},
        {"export window empty", export_frame(key, 1, 50, 50), SubnetErrorKind::InvalidValidityWindow},
        {"subject rights 0", with(subj, 106, 0), SubnetErrorKind::InvalidRights},
        {"subject rights 8", with(subj, 106, 8), SubnetErrorKind::InvalidRights},
    };
    for (const auto& c : cases) {
        const auto fact = SubnetControlFact::decode(c.frame);
        ASSERT_FALSE(fact.has_value()) << c.what;
        EXPECT_EQ(fact.error(), c.want) << c.what << ": " << display(fact.error());
    }
}

TEST(SubnetControlFact, VerifiesAgainstTheAuthoritysRoots) {
    const auto root = signing_key(1);
    const auto other = signing_key(2);
    const Head h;
    SubnetAuthorityConfig cfg{h.authority, {key32(0x33), root.public_key()}, 3600};

    auto verify = [&](const std::vector<std::uint8_t>& frame, const SubnetAuthorityConfig& c) {
        auto fact = SubnetControlFact::decode(frame);
        EXPECT_TRUE(fact.has_value());
        return verify_subnet_fact(*fact, c);
    };
    EXPECT_TRUE(verify(floor_frame(root, 3, 1), cfg).has_value());

    // Signed correctly, but by a key that is not a root.
    EXPECT_EQ(verify(floor_frame(other, 3, 1), cfg).error(), SubnetErrorKind::IssuerNotAuthorized);

    // A root, with one bit of the signature flipped, or of the body.
    auto sig_flip = floor_frame(root, 3, 1);
    sig_flip[100] ^= 0x01;
    EXPECT_EQ(verify(sig_flip, cfg).error(), SubnetErrorKind::InvalidSignature);
    auto body_flip = floor_frame(root, 3, 1);
    body_flip[74] ^= 0x01;  // floor 3 -> 2
    EXPECT_EQ(verify(body_flip, cfg).error(), SubnetErrorKind::InvalidSignature);

    // No roots configured.
    SubnetAuthorityConfig empty{h.authority, {}, 3600};
    EXPECT_EQ(verify(floor_frame(root, 3, 1), empty).error(), SubnetErrorKind::UnknownAuthority);

    // Checked against another authority's configuration.
    SubnetAuthorityConfig elsewhere{key32(0xB2), {root.public_key()}, 3600};
    EXPECT_EQ(verify(floor_frame(root, 3, 1), elsewhere).error(), SubnetErrorKind::WrongAuthority);

    // A configured root whose bytes are not a curve point (about half of
    // all y values have no x), and the small-order identity point.
    Key32 not_a_point{};
    for (std::uint8_t y = 2; crypto::ed25519_point_decodes(not_a_point) || not_a_point[0] == 0; ++y) not_a_point[0] = y;
    Key32 identity{};
    identity[0] = 1;
    for (const Key32& signer : {not_a_point, identity}) {
        auto bogus = floor_frame(root, 3, 1);
        put_bytes(bogus, 42, signer);
        SubnetAuthorityConfig bogus_cfg{h.authority, {signer}, 3600};
        EXPECT_EQ(verify(bogus, bogus_cfg).error(), SubnetErrorKind::InvalidSignature);
    }
}

}  // namespace subnet_control_fact_test
}  // namespace zor::mesh
