#include "rpc/serve/error.h"

namespace zor::rpc {

std::string RpcServeError::display() const {
    // The dashes in the tool and paid-service texts are em dashes (U+2014).
    switch (kind) {
        case Kind::InvalidServiceName: return "invalid service name: " + text;
        case Kind::AlreadyServing: return "already serving service `" + text + "` on this node";
        case Kind::PricingNotEnforced:
            return "tool `" + text +
                   "` announces pricing_terms but this serve path cannot enforce payment \u2014 serve paid tools via "
                   "Mesh::serve_tool_paid, or publish via ServerPublisher::publish_tools with payment_admission";
        case Kind::GateWithoutPricing:
            return "tool `" + text +
                   "` is served through the payment gate but announces no pricing_terms \u2014 attach terms to the "
                   "descriptor, or serve it free via Mesh::serve_tool";
        case Kind::A2aBoundsUnsupported: return "a2a service bounds cannot be honored by the wire: " + text;
        case Kind::PaidA2aMisconfigured:
            return "paid A2A service is misconfigured and must not degrade to free: " + text +
                   " \u2014 fix the configuration, or publish the service as free";
        case Kind::ProtectedNeedsAuthority:
            return "protected service `" + text + "` requires an installed node authority; adopt one before serving";
        case Kind::InvalidProtectedRegistration: return "invalid protected registration: " + text;
        case Kind::SubnetExportNotAuthorized: return "subnet export not authorized: " + text;
    }
    return {};
}

}  // namespace zor::rpc
