// UdpForwarder: a test shim that carries the datagrams of two mesh nodes
// over real UDP on 127.0.0.1 and drops chosen ones by deterministic rules.
//
// Shape: two sockets. The initiator (A) talks to front_addr(); whatever
// reaches the front goes out of the back socket to the target (B), and
// whatever reaches the back from B goes out of the front to A's last
// address. B therefore sees A at back_addr(). One thread moves datagrams;
// the rules run on it and see each datagram with its direction.
//
// Rules (set before traffic or at any time; they apply from then on):
//   - every_nth(n): of the session packets of one direction (sealed
//     datagrams: a mesh header that is neither handshake nor heartbeat),
//     the n-th, 2n-th, ... are dropped, counted from when the rule is set;
//   - drop_sequence(stream, sequence): every copy of that data packet of
//     that stream (message kind 0) is dropped, in the given direction.
// Counters: forwarded and dropped datagrams per direction.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>

#include "base/socket_addr.h"
#include "wire/header.h"

namespace zor::testing {

class UdpForwarder {
 public:
  enum class Direction : uint8_t { AtoB = 0, BtoA = 1 };

  explicit UdpForwarder(SocketAddr target) : target_(target) {
    front_ = bind_loopback(front_addr_);
    back_ = bind_loopback(back_addr_);
    thread_ = std::thread([this] { run(); });
  }
  ~UdpForwarder() {
    stop_.store(true);
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  UdpForwarder(const UdpForwarder&) = delete;
  UdpForwarder& operator=(const UdpForwarder&) = delete;

  SocketAddr front_addr() const { return front_addr_; }
  SocketAddr back_addr() const { return back_addr_; }

  // Drops every n-th session packet in `d` from now on (0: none).
  void every_nth(Direction d, uint64_t n) {
    std::lock_guard<std::mutex> lk(lock_);
    rules_[idx(d)].nth = n;
    rules_[idx(d)].seen = 0;
  }
  // Drops every copy of data packet (stream, sequence) in `d`.
  void drop_sequence(Direction d, uint64_t stream_id, uint64_t sequence) {
    std::lock_guard<std::mutex> lk(lock_);
    rules_[idx(d)].sequence = std::pair{stream_id, sequence};
  }
  void clear_rules() {
    std::lock_guard<std::mutex> lk(lock_);
    rules_ = {};
  }

  uint64_t forwarded(Direction d) const { return forwarded_[idx(d)].load(); }
  uint64_t dropped(Direction d) const { return dropped_[idx(d)].load(); }
  // Copies of the chosen sequence dropped so far.
  uint64_t sequence_drops(Direction d) const { return sequence_drops_[idx(d)].load(); }

 private:
  struct Rules {
    uint64_t nth = 0;
    uint64_t seen = 0;
    std::optional<std::pair<uint64_t, uint64_t>> sequence;
  };
  static size_t idx(Direction d) { return static_cast<size_t>(d); }

  static int bind_loopback(SocketAddr& out) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("forwarder: socket");
    const int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("forwarder: bind");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    out = *from_sockaddr(reinterpret_cast<sockaddr*>(&a), len);
    return fd;
  }

  // True when the datagram is to be dropped.
  bool drop(Direction d, std::span<const uint8_t> dgram) {
    if (dgram.size() < wire::HEADER_LEN) return false;
    const wire::ZorHeader h = wire::ZorHeader::decode(dgram.first<wire::HEADER_LEN>());
    if (h.magic != wire::MAGIC || (h.flags & (wire::FLAG_HANDSHAKE | wire::FLAG_HEARTBEAT))) return false;
    std::lock_guard<std::mutex> lk(lock_);
    Rules& r = rules_[idx(d)];
    if (r.sequence && h.subprotocol == 0 && h.stream_id == r.sequence->first && h.sequence == r.sequence->second) {
      ++sequence_drops_[idx(d)];
      return true;
    }
    if (r.nth != 0 && ++r.seen % r.nth == 0) return true;
    return false;
  }

  void run() {
    std::array<uint8_t, 65536> buf;
    std::optional<SocketAddr> a_addr;
    pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
    while (!stop_.load()) {
      if (::poll(fds, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        for (;;) {
          sockaddr_storage from{};
          socklen_t flen = sizeof from;
          const ssize_t n =
              ::recvfrom(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
          if (n < 0) break;
          const Direction d = i == 0 ? Direction::AtoB : Direction::BtoA;
          std::optional<SocketAddr> to;
          if (d == Direction::AtoB) {
            a_addr = from_sockaddr(reinterpret_cast<sockaddr*>(&from), flen);
            to = target_;
          } else {
            to = a_addr;
          }
          if (!to) continue;
          if (drop(d, std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)))) {
            ++dropped_[idx(d)];
            continue;
          }
          sockaddr_storage dest{};
          const uint32_t dlen = to_sockaddr(*to, dest);
          const int out = d == Direction::AtoB ? back_ : front_;
          ::sendto(out, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&dest), dlen);
          ++forwarded_[idx(d)];
        }
      }
    }
  }

  const SocketAddr target_;
  SocketAddr front_addr_, back_addr_;
  int front_ = -1, back_ = -1;
  std::mutex lock_;
  std::array<Rules, 2> rules_{};
  std::array<std::atomic<uint64_t>, 2> forwarded_{}, dropped_{}, sequence_drops_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zor::testing
