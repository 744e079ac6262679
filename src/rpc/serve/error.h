// RpcServeError: why a service could not be registered for serving. Once a
// service runs, nothing produces it. Each value carries one text, shown in
// its variant's fixed template.
#pragma once

#include <cstdint>
#include <string>

namespace zor::rpc {

struct RpcServeError {
    enum class Kind : std::uint8_t {
        InvalidServiceName = 0,
        AlreadyServing = 1,
        PricingNotEnforced = 2,
        GateWithoutPricing = 3,
        A2aBoundsUnsupported = 4,
        PaidA2aMisconfigured = 5,
        ProtectedNeedsAuthority = 6,
        InvalidProtectedRegistration = 7,
        SubnetExportNotAuthorized = 8,
    };
    Kind kind = Kind::InvalidServiceName;
    std::string text;

    std::string display() const;
    friend bool operator==(const RpcServeError&, const RpcServeError&) = default;
};

// The text of an InvalidProtectedRegistration raised by the serve functions.
inline constexpr const char* kProtectedNeedsOrgMode =
    "protected registration requires an org-protected admission mode, not PublicAuthenticated";

}  // namespace zor::rpc
