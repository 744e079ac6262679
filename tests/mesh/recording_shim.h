// RecordingShim: a plain loopback UDP socket for mesh tests, standing where
// a peer would be and keeping what reaches it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "base/socket_addr.h"

namespace zor::mesh::testing {

// A plain loopback UDP socket that records what reaches it. A receive
// gives up after ten seconds (a bound on a hang, not a timing rule).
class RecordingShim {
public:
    RecordingShim() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RecordingShim() { ::close(fd_); }
    SocketAddr addr() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        return SocketAddr::v4({127, 0, 0, 1}, ntohs(a.sin_port));
    }
    std::optional<std::vector<uint8_t>> next() {
        std::vector<uint8_t> buf(9000);
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<size_t>(n));
        return buf;
    }
    // Whether a datagram waits now (loopback sends are queued at the
    // receiver by the time they return, so this is no race).
    bool holds_one() const {
        uint8_t b;
        return ::recv(fd_, &b, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
    }
    // Sends from this socket (a source that is no peer of anyone).
    void send_to(const SocketAddr& to, const std::vector<uint8_t>& d) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(to.port);
        ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }

private:
    int fd_ = -1;
};

}  // namespace zor::mesh::testing
