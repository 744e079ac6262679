// SimNet: a deterministic IPv4 network inside the test process. Hosts are
// addresses; a host is public unless placed behind a NAT box. Nodes reach it
// through ports (net::DatagramPort), so a mesh node handed
// `UdpTransport::over(net.bind(addr))` runs on it unchanged.
//
// A datagram sent from port S to address D travels as follows:
//   1. S's host behind NAT box N and D not inside N: N rewrites the source to
//      its external address (the mapping rules below); hosts behind one box
//      reach each other by their inside addresses.
//   2. D an external address of box M: M looks the port up in its mappings
//      and its filter; no mapping, or a remote the filter refuses, drops the
//      datagram (unsolicited, counted; no state is made by the drop). D a
//      host behind a box, sent from outside that box: unreachable, dropped.
//   3. Taps on the host pair (the sending host, the receiving host) see the
//      datagram as sent (before loss and blocks).
//   4. A one-way block on the host pair drops it (or refuses the send); so does the pair's (or the
//      network's) loss rate, decided by a hash of the seed, the pair and the
//      datagram's number on that pair, so a run replays exactly.
//   5. It is queued at the port bound at the receiving address (up to
//      kPortQueueCapacity datagrams), with the translated source.
//
// NAT kinds:
//   FullCone        one mapping per inside address (keeping the inside port
//                   when free on the box), any remote may send to it
//   Restricted      the same mapping; inbound only from a remote address
//                   the mapping has sent to (any port there)
//   PortRestricted  the same mapping; inbound only from a remote address and
//                   port the mapping has sent to
//   Symmetric       a fresh mapping per (inside address, destination), on a
//                   seeded random external port; inbound only from that
//                   destination
// Mappings expire on the network's own clock (advanced only by the test):
// with a lifetime set, a mapping unused for that long (outbound, or inbound
// it let through) is gone; its port is free again and the next datagram
// out makes a new one (a symmetric box picks a new random port). Without a
// lifetime, mappings never expire.
//
// Thread-safe: one lock over the network's state; a send delivers at once
// (no task, no timer), so nothing here depends on timing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/socket_addr.h"
#include "net/datagram_port.h"

namespace zor::net {
class UdpTransport;
}

namespace zor::testing {

using Ipv4 = std::array<uint8_t, 4>;

enum class NatKind : uint8_t { FullCone, PortRestricted, Symmetric, Restricted };

struct SimNetStats {
    uint64_t sent = 0;
    uint64_t delivered = 0;
    uint64_t lost = 0;           // the loss rate
    uint64_t blocked = 0;        // a one-way block (silent or refusing)
    uint64_t unsolicited = 0;    // refused by a NAT box's mapping or filter
    uint64_t expired = 0;        // NAT mappings gone for lack of use
    uint64_t unreachable = 0;    // an inside address from outside its box
    uint64_t no_listener = 0;    // nothing bound at the receiving address
    uint64_t queue_full = 0;     // the receiving port's queue was full
};

class SimNet {
public:
    static constexpr size_t kPortQueueCapacity = 4096;
    using NatId = uint32_t;
    // (source as sent, destination as addressed, bytes)
    using Tap = std::function<void(const SocketAddr&, const SocketAddr&, std::span<const uint8_t>)>;

    explicit SimNet(uint64_t seed = 1);
    ~SimNet();
    SimNet(const SimNet&) = delete;
    SimNet& operator=(const SimNet&) = delete;

    // A NAT box whose outside address is `external`.
    NatId add_nat(NatKind kind, Ipv4 external);
    // Places host `host` behind `nat` (before binding ports on it).
    void place_behind(Ipv4 host, NatId nat);

    // A port at `addr` (port 0: a free one); an "address in use" error when
    // a live port holds it. The port is unbound when its last holder drops it.
    Result<std::shared_ptr<net::DatagramPort>, IoError> bind(const SocketAddr& addr);
    // The same, wrapped in a ready transport; aborts the test on failure.
    std::shared_ptr<net::UdpTransport> transport(const SocketAddr& addr);

    // One-way block from host `from` to host `to` (the receiving host, after
    // NAT translation), and its removal. A silent block drops the datagram
    // after the send succeeded; a refusing one fails the send itself
    // (EHOSTUNREACH), as a host's own route would.
    enum class Block : uint8_t { Silent, Refuse };
    void block(Ipv4 from, Ipv4 to, Block how = Block::Silent);
    void unblock(Ipv4 from, Ipv4 to);
    // Loss rate in per mille, for the pair or (without a pair) for every
    // datagram of the network; a pair's own rate wins.
    void set_loss(uint32_t per_mille);
    void set_loss(Ipv4 from, Ipv4 to, uint32_t per_mille);
    // Sees every datagram sent from host `from` to host `to`.
    void tap(Ipv4 from, Ipv4 to, Tap tap);

    // The external address box `nat` uses for `inside` towards `remote`
    // (for cone boxes the one mapping), if it has made one.
    std::optional<SocketAddr> mapping(NatId nat, const SocketAddr& inside, const SocketAddr& remote) const;

    // Mapping lifetime in nanoseconds of the network's clock (0: none), and
    // the clock's advance.
    void set_mapping_lifetime(uint64_t ns);
    void advance(uint64_t ns);

    SimNetStats stats() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zor::testing
