#include "identity/subnet_policy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "identity/subnet_decl.h"
#include "identity/subnet_id.h"

namespace zor::identity {
namespace subnet_policy_test {

SubnetId id4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return SubnetId{std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d};
}

SubnetPolicy region_policy() {
    SubnetPolicy p;
    p.add_rule(std::move(SubnetRule("region:", 0).map("eu", 3).map("asia", 9)));
    return p;
}

TEST(SubnetPolicy, AssignsTheLowestMatchingTagPerRule) {
    struct Case {
        const char* what;
        std::vector<std::string> tags;
        SubnetId want;
    };
    const Case cases[] = {
        {"one match", {"region:eu", "zone:a"}, id4(3, 0, 0, 0)},
        {"asia sorts below eu", {"region:eu", "region:asia"}, id4(9, 0, 0, 0)},
        {"order does not matter", {"region:asia", "region:eu"}, id4(9, 0, 0, 0)},
        {"unmapped rest", {"region:mars"}, id4(0, 0, 0, 0)},
        {"no tags", {}, id4(0, 0, 0, 0)},
    };
    const SubnetPolicy p = region_policy();
    for (const Case& c : cases) EXPECT_EQ(p.assign(std::span<const std::string>(c.tags)), c.want) << c.what;
    const std::vector<std::string> some = {"region:eu"};
    EXPECT_EQ(SubnetPolicy().assign(std::span<const std::string>(some)), SubnetId{}) << "no rules";
}

TEST(SubnetPolicy, LaterRuleForTheSameLevelWinsAndEmptyPrefixSkipsEmptyTags) {
    SubnetPolicy p;
    p.add_rule(std::move(SubnetRule("a:", 1).map("x", 4)));
    p.add_rule(std::move(SubnetRule("b:", 1).map("y", 7)));
    p.add_rule(std::move(SubnetRule("", 3).map("", 5).map("solo", 6)));
    const std::vector<std::string_view> tags = {"a:x", "b:y", ""};
    EXPECT_EQ(p.assign(tags), id4(0, 7, 0, 0));
    const std::vector<std::string_view> solo = {"solo"};
    EXPECT_EQ(p.assign(solo), id4(0, 0, 0, 6));
}

TEST(SubnetPolicy, FallibleFormsRefuseAndLeaveThePolicy) {
    SubnetPolicy p;
    auto r = p.try_add_rule(SubnetRule("x", 4));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SubnetAssignmentError::Kind::LevelOutOfRange);
    EXPECT_EQ(r.error().level, 4);
    EXPECT_TRUE(p.empty());
    SubnetRule rule("x", 0);
    auto m = rule.try_map("v", 0);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, SubnetAssignmentError::Kind::LevelValueReserved);
    EXPECT_EQ(rule.lookup("v"), 0);
}

TEST(SubnetPolicyDeathTest, InfallibleFormsStopOnMisuse) {
    EXPECT_DEATH(SubnetRule("x", 0).map("v", 0), "SubnetRule::map: level_value 0 is reserved");
    EXPECT_DEATH(SubnetPolicy().add_rule(SubnetRule("x", 9)), "SubnetPolicy::add_rule: invalid rule");
}

TEST(SubnetPolicy, FromJson) {
    auto ok = subnet_policy_from_json(nlohmann::ordered_json::parse(
        R"([{"tag_prefix":"region:","values":{"eu":3},"level":0},{"tag_prefix":"zone:","values":{"a":1},"level":2}])"));
    ASSERT_TRUE(ok) << ok.error();
    const std::vector<std::string_view> tags = {"region:eu", "zone:a"};
    EXPECT_EQ(ok->assign(tags), id4(3, 0, 1, 0));
    for (const char* bad : {R"([{"tag_prefix":"r","values":{"eu":3},"level":4}])",
                            R"([{"tag_prefix":"r","values":{"eu":0},"level":0}])",
                            R"([{"tag_prefix":"r","values":{"eu":256},"level":0}])",
                            R"([{"tag_prefix":"r","values":{"eu":-1},"level":0}])",
                            R"([{"tag_prefix":"r","values":{"eu":3},"level":-1}])", R"({"rules":[]})"})
        EXPECT_FALSE(subnet_policy_from_json(nlohmann::ordered_json::parse(bad))) << bad;
    auto text = subnet_policy_from_json(nlohmann::ordered_json::parse(R"([{"tag_prefix":"r","values":{},"level":7}])"));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "subnet: rule level must be 0..=3, got 7");
}

TEST(SubnetId, ContainmentParentAndAncestorWalk) {
    EXPECT_TRUE(id4(5, 0, 0, 0).contains(id4(5, 7, 0, 0)));
    EXPECT_FALSE(id4(5, 7, 0, 0).contains(id4(5, 8, 0, 0)));
    EXPECT_FALSE(id4(5, 7, 0, 0).contains(id4(5, 0, 0, 0)));
    EXPECT_TRUE(SubnetId{}.contains(id4(1, 2, 3, 4)));
    std::vector<SubnetId> walk;
    for (SubnetId s = id4(5, 7, 3, 1);; s = s.parent()) {
        walk.push_back(s);
        if (s.is_root()) break;
    }
    const std::vector<SubnetId> want = {id4(5, 7, 3, 1), id4(5, 7, 3, 0), id4(5, 7, 0, 0), id4(5, 0, 0, 0), SubnetId{}};
    EXPECT_EQ(walk, want);
}

// ---- declarations

constexpr const char* kHexLower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char* kHexMixed = "00112233445566778899AAbbCCddEEff00112233445566778899aabbccddeeff";

TEST(SubnetDecl, AuthorityHexForms) {
    auto a = parse_subnet_authority({kHexMixed, {kHexLower}, 0});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->authority[10], 0xAA);
    EXPECT_EQ(a->authority[31], 0xFF);
    EXPECT_EQ(a->roots.size(), 1u);
    EXPECT_EQ(a->maximum_grant_lifetime_secs, 0u);
    const std::string s(kHexLower);
    for (const std::string& bad : {s.substr(1), s + "0", "0x" + s.substr(2), s.substr(0, 63) + "g"}) {
        auto r = parse_subnet_authority({bad, {}, 1});
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), SubnetErrorKind::InvalidIdHex);
    }
    auto root = parse_subnet_authority({kHexLower, {kHexLower, "zz"}, 1});
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error(), SubnetErrorKind::InvalidIdHex);
    EXPECT_TRUE(parse_subnet_authority({kHexLower, {}, 1})) << "empty roots convert";
}

TEST(SubnetDecl, AuthorityListChecksInOrder) {
    SubnetAuthorityConfig good{{1}, {{1}, {2}}, 60};
    SubnetAuthorityConfig no_roots{{2}, {}, 0};
    SubnetAuthorityConfig twice{{3}, {{5}, {5}}, 0};
    SubnetAuthorityConfig zero{{4}, {{5}}, 0};
    struct Case {
        std::vector<SubnetAuthorityConfig> list;
        std::optional<SubnetErrorKind> want;
    };
    const Case cases[] = {
        {{good}, std::nullopt},
        {{good, good}, SubnetErrorKind::DuplicateAuthority},
        {{no_roots}, SubnetErrorKind::EmptyAuthorityRoots},
        {{twice}, SubnetErrorKind::DuplicateAuthorityRoot},
        {{zero}, SubnetErrorKind::ZeroGrantLifetime},
        {{good, twice, no_roots}, SubnetErrorKind::DuplicateAuthorityRoot},
    };
    for (const Case& c : cases) {
        auto r = check_subnet_authorities(c.list);
        if (!c.want)
            EXPECT_TRUE(r);
        else
            EXPECT_EQ(r ? std::nullopt : std::optional(r.error()), c.want);
    }
}

TEST(SubnetDecl, BoundariesAndExports) {
    auto b = parse_subnet_boundary_decl({kHexLower, 9, {{10}, {10, 2, 3, 4}, {}}});
    ASSERT_TRUE(b);
    EXPECT_EQ(b->topology_epoch, 9u);
    EXPECT_EQ(b->boundaries, (std::vector<SubnetId>{SubnetId{0x0A000000}, SubnetId{0x0A020304}, SubnetId{0}}));
    auto deep = parse_subnet_boundary_decl({kHexLower, 9, {{1}, {1, 2, 3, 4, 5}}});
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), SubnetErrorKind::PathTooDeep);
    auto none = parse_subnet_boundary_decl({kHexLower, 1, {}});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->boundaries.empty());
    auto hex = parse_subnet_boundary_decl({"0x", 1, {}});
    ASSERT_FALSE(hex);
    EXPECT_EQ(hex.error(), SubnetErrorKind::InvalidIdHex);

    struct Case {
        const char* access;
        std::string hex;
        std::vector<std::uint8_t> path;
        std::optional<SubnetErrorKind> want;
    };
    const Case cases[] = {
        {"same_org", kHexLower, {5, 7}, std::nullopt},
        {"sameOrg", kHexLower, {5, 7}, std::nullopt},
        {"granted", kHexLower, {}, std::nullopt},
        {"Granted", kHexLower, {}, SubnetErrorKind::InvalidAccess},
        {"granted", "abc", {}, SubnetErrorKind::InvalidIdHex},
        {"Granted", "abc", {}, SubnetErrorKind::InvalidAccess},
        {"granted", kHexLower, {1, 2, 3, 4, 5}, SubnetErrorKind::PathTooDeep},
    };
    for (const Case& c : cases) {
        auto r = SubnetNamedExport::from_dto({"x", c.access, c.hex, c.path, 3});
        EXPECT_EQ(r ? std::nullopt : std::optional(r.error()), c.want) << c.access;
    }
    auto e = SubnetNamedExport::from_dto({"x", "sameOrg", kHexLower, {5, 7}, 3});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->access, SubnetExportAccess::SameOrganisation);
    EXPECT_EQ(e->subnet, SubnetId{0x05070000});
    EXPECT_EQ(e->topology_epoch, 3u);
}

}  // namespace subnet_policy_test
}  // namespace zor::identity
