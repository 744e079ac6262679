// The peer table's lookups: what the transport and the connection code read.
#include "mesh/peer_table.h"

#include <gtest/gtest.h>

#include "net/peer_session.h"

namespace zor::mesh {
namespace peer_table_test {

std::shared_ptr<net::PeerSession> session_with_id(uint64_t id, const net::PeerAddr& at) {
    wire::SessionKeys k;
    for (size_t i = 0; i < 32; ++i) {
        k.tx_key.data()[i] = static_cast<uint8_t>(i);
        k.rx_key.data()[i] = static_cast<uint8_t>(100 + i);
    }
    k.session_id = id;
    return net::PeerSession::create(k, at, 1, false);
}

SocketAddr v6(uint16_t port, uint32_t scope) {
    std::array<uint8_t, 16> b{};
    b[0] = 0xfe;
    b[1] = 0x80;
    b[15] = 1;
    return SocketAddr::v6(b, port, scope);
}

TEST(PeerTable, LookupsOfAnUnknownNodeAnswerNothing) {
    PeerTable t(4);
    EXPECT_FALSE(t.resolve_peer_route(7).has_value());
    EXPECT_FALSE(t.peer_is_at(7, net::PeerAddr::udp(v6(1, 0))));
    EXPECT_EQ(t.session_of(7), nullptr);
    EXPECT_FALSE(t.peer_entry_if_session(7, 1).has_value());
}

TEST(PeerTable, RouteAnswerNamesTheDirectAddressOnlyForDirectPeers) {
    PeerTable t(4);
    const auto direct = net::PeerAddr::udp(SocketAddr::v4({10, 0, 0, 1}, 4000));
    const auto relayed = net::PeerAddr::relayed(SocketAddr::v4({10, 0, 0, 9}, 4000), 12);
    t.sessions.insert(1, SessionEntry{session_with_id(11, direct), direct, PeerPathKind::Direct});
    t.sessions.insert(2, SessionEntry{session_with_id(22, relayed), relayed, PeerPathKind::Relayed});

    const auto r1 = t.resolve_peer_route(1);
    ASSERT_TRUE(r1.has_value());
    EXPECT_EQ(r1->session_id, 11u);
    EXPECT_EQ(r1->addr, direct);
    EXPECT_EQ(r1->direct, SocketAddr::v4({10, 0, 0, 1}, 4000));

    const auto r2 = t.resolve_peer_route(2);
    ASSERT_TRUE(r2.has_value());
    EXPECT_EQ(r2->session_id, 22u);
    EXPECT_EQ(r2->addr, relayed);
    EXPECT_FALSE(r2->direct.has_value());
}

TEST(PeerTable, PeerIsAtComparesEveryFieldOfTheAddress) {
    PeerTable t(4);
    const auto at = net::PeerAddr::udp(v6(5000, 3));
    t.sessions.insert(1, SessionEntry{session_with_id(11, at), at, PeerPathKind::Direct});
    EXPECT_TRUE(t.peer_is_at(1, at));
    EXPECT_FALSE(t.peer_is_at(1, net::PeerAddr::udp(v6(5000, 4))));  // scope id differs
    EXPECT_FALSE(t.peer_is_at(1, net::PeerAddr::udp(v6(5001, 3))));
    EXPECT_FALSE(t.peer_is_at(1, std::nullopt));
}

TEST(PeerTable, AnEntryOfAnOlderSessionIsNotHandedOut) {
    PeerTable t(4);
    const auto at = net::PeerAddr::udp(SocketAddr::v4({10, 0, 0, 1}, 4000));
    t.sessions.insert(1, SessionEntry{session_with_id(11, at), at, PeerPathKind::Direct});
    EXPECT_TRUE(t.peer_entry_if_session(1, 11).has_value());
    t.sessions.insert(1, SessionEntry{session_with_id(12, at), at, PeerPathKind::Direct});
    EXPECT_FALSE(t.peer_entry_if_session(1, 11).has_value());
    EXPECT_TRUE(t.peer_entry_if_session(1, 12).has_value());
}

}  // namespace peer_table_test
}  // namespace zor::mesh
