// Subnet control facts carried as events on the subnet-control stream of a
// started node: shown to the fact door, counted when refused.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "channel/name.h"
#include "dispatch_test_util.h"
#include "identity/entity.h"
#include "mesh/dispatch/session_handler.h"
#include "mesh/node.h"
#include "mesh/subnet_state.h"
#include "mesh/transport.h"
#include "net/session/session_socket.h"
#include "net/udp_transport.h"
#include "node_test_util.h"
#include "subnet_frames.h"
#include "support/wait.h"

namespace zor::mesh {
namespace subnet_control_stream_test {

using testing::NodeTest;
using testing::SessionPair;
using zor::testing::wait_until;

TEST_F(NodeTest, DescriptorsOnTheSubnetControlStreamReachTheFactTables) {
    const auto root = testing::signing_key(1);
    testing::Head head;
    auto cfg = loopback_config();
    cfg.subnet_control_channel = channel::ChannelName::make("subnet/control").value();
    cfg.subnet_authorities = {{head.authority, {root.public_key()}, 3600}};
    auto made = run(MeshNode::create(identity::EntityKeypair::generate(), cfg));
    ASSERT_TRUE(made) << made.error().display();
    auto node = *made;
    auto udp = net::UdpTransport::bind(rt->executor(), SocketAddr::v4({127, 0, 0, 1}, 0), 1 << 20, 1 << 20);
    ASSERT_TRUE(udp);
    SessionPair pair(net::PeerAddr::udp((*udp)->local_addr()), false);
    node->transport()->socket->sessions()->insert({pair.local, make_session_handler(*node, 99, pair.local)});
    ASSERT_TRUE(node->start());

    SubnetState& subnet = *node->subnet();
    const uint64_t stream = *subnet.control_stream_id;
    auto of = [](const std::vector<uint8_t>& v) { return Bytes::copy_from(std::span<const uint8_t>(v)); };
    // A descriptor, a floor (not taken from the stream) and a forged
    // descriptor, in one packet.
    auto forged = testing::descriptor_frame(testing::signing_key(7), 9);
    const Bytes d = pair.packet(stream, 0,
                                {of(testing::descriptor_frame(root, 4)), of(testing::floor_frame(root, 3, 1)), of(forged)});
    ASSERT_TRUE(node->inject_datagram({d.begin(), d.end()}, (*udp)->local_addr()));
    ASSERT_TRUE(wait_until([&] { return subnet.control_events_refused.load() == 2; }));
    auto stored = subnet.facts->get(SubnetFactKind::Descriptor, head.authority, head.epoch, SubnetId{head.subnet});
    ASSERT_TRUE(stored);
    EXPECT_EQ(std::get<SubnetDescriptorBody>(stored->body).revision, 4u);
    EXPECT_FALSE(subnet.floors->revocation_floor(head.authority, head.epoch, SubnetId{head.subnet}));
    run(node->shutdown());
}

}  // namespace subnet_control_stream_test
}  // namespace zor::mesh
