#include "mesh/dispatch/session_handler.h"

namespace zor::mesh {
namespace {

// Takes every packet and delivers nothing yet.
class InboundHandler final : public net::session::SessionHandler {
public:
    bool on_packet(const wire::ZorHeader&, wire::ReliabilityMode&, Bytes) override { return true; }
};

}  // namespace

std::shared_ptr<net::session::SessionHandler> make_session_handler(const MeshNode&, uint64_t,
                                                                   std::shared_ptr<net::PeerSession>) {
    return std::make_shared<InboundHandler>();
}

}  // namespace zor::mesh
