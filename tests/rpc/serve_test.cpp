// Serve registration errors (exact texts) and the channel names a served
// service uses, checked before anything is registered.
#include "rpc/serve/error.h"
#include "rpc/serve/service_names.h"

#include "mesh/membership/channel_configs.h"

#include <gtest/gtest.h>

#include <thread>

namespace zor::rpc {
namespace serve_test {

using K = RpcServeError::Kind;

TEST(RpcServe, ErrorTexts) {
    struct Case {
        K kind;
        const char* text;
        const char* display;
    };
    const Case cases[] = {
        {K::InvalidServiceName, "x", "invalid service name: x"},
        {K::AlreadyServing, "echo", "already serving service `echo` on this node"},
        {K::PricingNotEnforced, "t",
         "tool `t` announces pricing_terms but this serve path cannot enforce payment \xE2\x80\x94 serve paid tools via "
         "Mesh::serve_tool_paid, or publish via ServerPublisher::publish_tools with payment_admission"},
        {K::GateWithoutPricing, "t",
         "tool `t` is served through the payment gate but announces no pricing_terms \xE2\x80\x94 attach terms to the "
         "descriptor, or serve it free via Mesh::serve_tool"},
        {K::A2aBoundsUnsupported, "service s cannot be served: r",
         "a2a service bounds cannot be honored by the wire: service s cannot be served: r"},
        {K::PaidA2aMisconfigured, "why",
         "paid A2A service is misconfigured and must not degrade to free: why \xE2\x80\x94 fix the configuration, or "
         "publish the service as free"},
        {K::ProtectedNeedsAuthority, "zor.a2a.prepare",
         "protected service `zor.a2a.prepare` requires an installed node authority; adopt one before serving"},
        {K::InvalidProtectedRegistration, kProtectedNeedsOrgMode,
         "invalid protected registration: protected registration requires an org-protected admission mode, not "
         "PublicAuthenticated"},
        {K::SubnetExportNotAuthorized, "e: r", "subnet export not authorized: e: r"},
    };
    for (const auto& c : cases) EXPECT_EQ((RpcServeError{c.kind, c.text}).display(), c.display);
}

TEST(RpcServe, ServiceChannelNames) {
    EXPECT_EQ(request_channel_name("echo"), "echo.requests");
    EXPECT_EQ(reply_channel_name("echo", 0xabc), "echo.replies.0000000000000abc");
    EXPECT_EQ(reply_channel_name("echo", ~0ull), "echo.replies.ffffffffffffffff");
    EXPECT_EQ(reply_family_prefix("echo"), "echo.replies.");

    EXPECT_TRUE(check_service_channel_names("echo"));
    EXPECT_TRUE(check_service_channel_names(std::string(230, 'a')));
    // 231 to 246 bytes: the request channel is valid but no reply channel
    // is, so the service is refused, naming itself.
    for (std::size_t n : {231, 246}) {
        const std::string s(n, 'a');
        auto r = check_service_channel_names(s);
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error().display(), "invalid service name: " + s);
    }
    // 247 bytes: the request channel itself is too long.
    auto r = check_service_channel_names(std::string(247, 'a'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid service name: channel name too long (256 > 255)");
    auto bad = check_service_channel_names("ec ho");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, K::InvalidServiceName);
}

TEST(RpcServe, BindServiceChannelsConfiguresOnceAndRefusesBadNames) {
    mesh::ChannelConfigRegistry reg;
    ASSERT_TRUE(bind_service_channels(reg, "calc"));
    auto request = reg.resolve("calc.requests");
    ASSERT_TRUE(request.config);
    EXPECT_FALSE(request.matched_prefix) << "the request channel is configured by its exact name";
    EXPECT_EQ(request.config->visibility, channel::ChannelVisibility::Global);
    auto reply = reg.resolve("calc.replies.000000000000001f");
    ASSERT_TRUE(reply.config);
    EXPECT_EQ(reply.matched_prefix, "calc.replies.");
    EXPECT_TRUE(reply.config->origin_bound);

    // A configuration made earlier stays; a second bind changes nothing.
    mesh::ChannelConfigRegistry owned;
    mesh::ChannelConfig own;
    own.require_token = true;
    owned.register_exact(*channel::ChannelName::make("calc.requests"), own);
    ASSERT_TRUE(bind_service_channels(owned, "calc"));
    ASSERT_TRUE(bind_service_channels(owned, "calc"));
    EXPECT_TRUE(owned.lookup("calc.requests")->require_token);
    EXPECT_EQ(owned.exact_count(), 1u);
    EXPECT_EQ(owned.prefix_count(), 1u);

    EXPECT_TRUE(bind_service_channels(reg, std::string(230, 'a')));
    mesh::ChannelConfigRegistry untouched;
    auto refused = bind_service_channels(untouched, std::string(231, 'a'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "invalid service name: " + std::string(231, 'a'));
    EXPECT_EQ(untouched.exact_count() + untouched.prefix_count(), 0u);
}

TEST(RpcServe, BindingRacingTheOwnersConfigurationNeverReplacesIt) {
    // Whichever runs first, the owner's configuration is the one that stays:
    // a bind only ever fills a name that has none.
    for (int round = 0; round < 200; ++round) {
        mesh::ChannelConfigRegistry reg;
        mesh::ChannelConfig own;
        own.require_token = true;
        std::thread owner([&] { reg.register_exact(*channel::ChannelName::make("calc.requests"), own); });
        ASSERT_TRUE(bind_service_channels(reg, "calc"));
        owner.join();
        ASSERT_TRUE(reg.lookup("calc.requests")->require_token) << "round " << round;
    }
    mesh::ChannelConfigRegistry reg;
    EXPECT_TRUE(reg.register_prefix_if_absent("calc.replies.", {}));
    EXPECT_FALSE(reg.register_prefix_if_absent("calc.replies.", {}));
    EXPECT_TRUE(reg.register_exact_if_absent(*channel::ChannelName::make("calc.requests"), {}));
    EXPECT_FALSE(reg.register_exact_if_absent(*channel::ChannelName::make("calc.requests"), {}));
}

}  // namespace serve_test
}  // namespace zor::rpc
