// A kernel NAT network in network namespaces, made without root.
//
// The test binary re-executes itself under `unshare -rnm` (a user, network
// and mount namespace of its own), mounts a tmpfs on /run and then builds,
// with `ip netns`:
//
//   pub    a bridge joining the WAN side (203.0.113.0/24)
//   natA   WAN 203.0.113.1, LAN 10.0.1.1   -- hostA 10.0.1.2
//   natB   WAN 203.0.113.2, LAN 10.0.2.1   -- hostB 10.0.2.2
//   hostC  203.0.113.10, hostD 203.0.113.11 (public)
//
// Each router's kind: `masquerade` (a port-restricted cone: the inside port
// kept when free, replies only from where the host sent), `masquerade
// fully-random` (symmetric: a random external port per destination), or
// masquerade plus a `dnat` of the WAN ports to the host (a full cone).
// Routers drop `ct state new` arriving from the WAN in the forward and
// input hooks, so an early probe leaves no conntrack entry that would make
// Linux remap the host's port. Loss: `numgen random mod 100 < N drop` on
// the router's forward hook.
//
// Sockets are bound inside a namespace by switching the calling thread
// into it (setns) around socket() and bind(); one process holds every
// host's sockets.
#pragma once

#include <optional>
#include <string>

#include "base/socket_addr.h"

namespace zor::netns {

enum class NatKind { PortRestricted, Symmetric, FullCone };

// In main, before anything else: the first run re-executes the binary in
// its own namespaces and returns that run's exit code (77 with the reason
// printed when the kernel refuses user namespaces or nftables is missing);
// the inner run returns nothing and carries on.
std::optional<int> enter_private_namespaces(int argc, char** argv);

struct NatSpec {
    NatKind a = NatKind::PortRestricted;
    NatKind b = NatKind::PortRestricted;
    unsigned loss_percent = 0;  // on both routers
};

// Builds the network (tearing down any earlier one first). The failing
// command's text, or nothing.
std::optional<std::string> build_network(const NatSpec& spec);
void tear_down_network();
// Adds random loss of `percent` % to router `ns`'s forwarding ("natA", "natB").
bool add_loss(const std::string& ns, unsigned percent);

// A UDP socket bound to `addr` inside namespace `ns`; -1 on failure.
int udp_socket_in(const std::string& ns, const SocketAddr& addr);

inline const SocketAddr kHostA = SocketAddr::v4({10, 0, 1, 2}, 0);
inline const SocketAddr kHostB = SocketAddr::v4({10, 0, 2, 2}, 0);
inline const SocketAddr kHostC = SocketAddr::v4({203, 0, 113, 10}, 0);
inline const SocketAddr kHostD = SocketAddr::v4({203, 0, 113, 11}, 0);
inline const SocketAddr kNatAWan = SocketAddr::v4({203, 0, 113, 1}, 0);
inline const SocketAddr kNatBWan = SocketAddr::v4({203, 0, 113, 2}, 0);

inline SocketAddr with_port(SocketAddr a, uint16_t port) {
    a.port = port;
    return a;
}

}  // namespace zor::netns
