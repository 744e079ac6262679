// The reference side of the UDP benchmarks: a bare loopback socket driven
// with sendto/recvfrom (or sendmmsg/recvmmsg), no runtime and no framing.
#pragma once

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace zor::bench {

// A blocking UDP socket bound to 127.0.0.1 on a free port, with both
// buffers asked for `buffer` bytes.
inline int plain_udp_socket(uint32_t buffer) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int v = static_cast<int>(buffer);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return fd;
}

// The address `fd` is bound to.
inline sockaddr_in bound_addr(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

// Datagrams of fixed sizes moved from socket `a` to socket `b` with one
// sendmmsg and one recvmmsg (repeated only when the kernel takes part of a
// window): the ceiling for a datagram stream on this kernel.
class MmsgWindow {
 public:
  // `sizes`: the datagrams of one window; each is received into a buffer
  // of `recv_capacity` bytes.
  MmsgWindow(int a, int b, const std::vector<size_t>& sizes, size_t recv_capacity)
      : MmsgWindow(a, bound_addr(b), b, sizes, recv_capacity) {}
  // Sent from `a` to `to` and received on `b`: the datagrams take a detour
  // (a forwarder at `to` passes them on to `b`).
  MmsgWindow(int a, sockaddr_in to, int b, const std::vector<size_t>& sizes, size_t recv_capacity)
      : a_(a), b_(b), to_(to), n_(sizes.size()), out_iov_(n_), in_iov_(n_), out_msgs_(n_), in_msgs_(n_),
        from_(n_) {
    for (size_t i = 0; i < n_; ++i) {
      out_.emplace_back(sizes[i], 0x5A);
      in_.emplace_back(recv_capacity);
    }
    for (size_t i = 0; i < n_; ++i) {
      out_iov_[i] = iovec{out_[i].data(), out_[i].size()};
      out_msgs_[i].msg_hdr.msg_iov = &out_iov_[i];
      out_msgs_[i].msg_hdr.msg_iovlen = 1;
      out_msgs_[i].msg_hdr.msg_name = &to_;
      out_msgs_[i].msg_hdr.msg_namelen = sizeof to_;
      in_iov_[i] = iovec{in_[i].data(), in_[i].size()};
      in_msgs_[i].msg_hdr.msg_iov = &in_iov_[i];
      in_msgs_[i].msg_hdr.msg_iovlen = 1;
      in_msgs_[i].msg_hdr.msg_name = &from_[i];
    }
  }

  // Sends the window and receives it back; false when a socket failed.
  bool round_trip() {
    size_t sent = 0, got = 0;
    while (sent < n_) {
      const int k = ::sendmmsg(a_, out_msgs_.data() + sent, static_cast<unsigned>(n_ - sent), 0);
      if (k <= 0) break;
      sent += static_cast<size_t>(k);
    }
    while (got < sent) {
      for (size_t i = got; i < n_; ++i) in_msgs_[i].msg_hdr.msg_namelen = sizeof from_[i];
      const int k = ::recvmmsg(b_, in_msgs_.data() + got, static_cast<unsigned>(n_ - got), 0, nullptr);
      if (k <= 0) break;
      got += static_cast<size_t>(k);
    }
    return sent == n_ && got == n_;
  }
  const uint8_t* first_received() const { return in_[0].data(); }
  size_t size() const { return n_; }
  // The bytes of outgoing datagram `i` (0x5A until changed).
  std::vector<uint8_t>& outgoing(size_t i) { return out_[i]; }

 private:
  int a_, b_;
  sockaddr_in to_;
  size_t n_;
  std::vector<std::vector<uint8_t>> out_, in_;
  std::vector<iovec> out_iov_, in_iov_;
  std::vector<mmsghdr> out_msgs_, in_msgs_;
  std::vector<sockaddr_in> from_;
};

// The same window of equal-size datagrams with the kernel's offloads:
// UDP_SEGMENT sends (runs of up to 64 segments, 65,507 bytes) and a UDP_GRO
// receiver reading coalesced runs into 64 KiB buffers. The ceiling for a
// stream of equal-size datagrams on this kernel; `ok()` is false where the
// kernel refuses an offload.
class OffloadWindow {
 public:
  OffloadWindow(int a, int b, size_t count, size_t size) : a_(a), b_(b), n_(count), size_(size) {
    const int one = 1;
    ok_ = ::setsockopt(b, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
    to_ = bound_addr(b);
    out_.assign(count * size, 0x5A);
    const size_t per_send = std::max<size_t>(1, std::min<size_t>(64, 65507 / size));
    for (size_t first = 0; first < count; first += per_send) {
      const size_t segs = std::min(per_send, count - first);
      sends_.push_back({first, segs});
    }
    out_msgs_.resize(sends_.size());
    out_iov_.resize(sends_.size());
    control_.resize(sends_.size());
    for (size_t i = 0; i < sends_.size(); ++i) {
      out_iov_[i] = iovec{out_.data() + sends_[i].first * size, sends_[i].segs * size};
      msghdr& h = out_msgs_[i].msg_hdr;
      h.msg_iov = &out_iov_[i];
      h.msg_iovlen = 1;
      h.msg_name = &to_;
      h.msg_namelen = sizeof to_;
      if (sends_[i].segs > 1) {
        h.msg_control = control_[i].data();
        h.msg_controllen = control_[i].size();
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto seg = static_cast<uint16_t>(size);
        std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      }
    }
    in_.assign(sends_.size(), std::vector<uint8_t>(65536));
    in_msgs_.resize(sends_.size());
    in_iov_.resize(sends_.size());
    in_control_.resize(sends_.size());
    from_.resize(sends_.size());
    for (size_t i = 0; i < sends_.size(); ++i) {
      in_iov_[i] = iovec{in_[i].data(), in_[i].size()};
      in_msgs_[i].msg_hdr.msg_iov = &in_iov_[i];
      in_msgs_[i].msg_hdr.msg_iovlen = 1;
    }
  }
  bool ok() const { return ok_; }

  // Sends the window and receives it back (counting the datagrams each
  // coalesced read holds); false when a socket failed or refused.
  bool round_trip() {
    size_t sent = 0, got = 0;
    while (sent < out_msgs_.size()) {
      const int k = ::sendmmsg(a_, out_msgs_.data() + sent, static_cast<unsigned>(out_msgs_.size() - sent), 0);
      if (k <= 0) return false;
      sent += static_cast<size_t>(k);
    }
    while (got < n_) {
      for (size_t i = 0; i < in_msgs_.size(); ++i) {
        msghdr& h = in_msgs_[i].msg_hdr;
        h.msg_name = &from_[i];
        h.msg_namelen = sizeof from_[i];
        h.msg_control = in_control_[i].data();
        h.msg_controllen = in_control_[i].size();
      }
      const int k = ::recvmmsg(b_, in_msgs_.data(), static_cast<unsigned>(in_msgs_.size()), 0, nullptr);
      if (k <= 0) return false;
      for (int i = 0; i < k; ++i) {
        const size_t len = in_msgs_[i].msg_len;
        got += (len + size_ - 1) / size_;
      }
    }
    return got == n_;
  }
  const uint8_t* first_received() const { return in_[0].data(); }

 private:
  struct Send {
    size_t first, segs;
  };
  int a_, b_;
  size_t n_, size_;
  bool ok_ = false;
  sockaddr_in to_{};
  std::vector<uint8_t> out_;
  std::vector<Send> sends_;
  std::vector<mmsghdr> out_msgs_, in_msgs_;
  std::vector<iovec> out_iov_, in_iov_;
  std::vector<std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))>> control_;
  std::vector<std::array<uint8_t, CMSG_SPACE(sizeof(int))>> in_control_;
  std::vector<std::vector<uint8_t>> in_;
  std::vector<sockaddr_in> from_;
};

}  // namespace zor::bench
