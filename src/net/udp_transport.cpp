#include "net/udp_transport.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include "base/copy.h"
#include "platform/fatal.h"
#include "rt/join_all.h"
#include "rt/time.h"

namespace zor::net {

namespace asio = boost::asio;
using asio::ip::udp;

SendError SendError::deadline_exceeded(const PeerAddr& dest, Duration deadline) {
  return {Kind::DeadlineExceeded, "send to " + dest.display() + " exceeded the " + deadline.debug() + " datagram deadline"};
}

namespace {

// Closes the descriptor unless released.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

Result<void, IoError> set_int_option(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return Err(IoError::from_errno(errno));
  return {};
}

uint32_t read_int_option(int fd, int level, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0 || value < 0) return 0;
  return static_cast<uint32_t>(value);
}

// A completed wait that failed: cancellation unwinds the task (that is how
// an abort takes effect), any other error is reported.
void rethrow_if_aborted(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// The kernel caps SO_RCVBUF/SO_SNDBUF requests at INT_MAX.
int clamp_buffer(uint32_t v) { return v > 0x7fffffffu ? 0x7fffffff : static_cast<int>(v); }

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

// Messages one sendmmsg/recvmmsg carries at most.
constexpr size_t kMmsgMax = 64;
// Datagrams one UDP_SEGMENT send carries at most (the kernel's limit), and
// its bytes at most (the largest UDP payload over IPv4).
constexpr size_t kGsoMaxSegments = 64;
constexpr size_t kGsoMaxBytes = 65507;

// Errors with which a kernel refuses UDP_SEGMENT itself (no support, a
// device without checksum offload, a segment longer than the path's MTU:
// EMSGSIZE, which the plain send of the same datagrams does not meet, since
// a run never holds more than the largest UDP payload); the same datagrams
// then go without it.
bool gso_refused(int e) {
  return e == EINVAL || e == ENOPROTOOPT || e == EIO || e == EOPNOTSUPP || e == EMSGSIZE;
}

// How many datagrams from the front of `out` go as one UDP_SEGMENT send:
// a run to one address of equal sizes, the last of which may be shorter.
size_t gso_run(std::span<const OutDatagram> out) {
  const size_t seg = out[0].data.size();
  if (seg == 0) return 1;
  size_t n = 1, bytes = seg;
  while (n < out.size() && n < kGsoMaxSegments && out[n].to == out[0].to) {
    const size_t len = out[n].data.size();
    if (len == 0 || len > seg || bytes + len > kGsoMaxBytes) break;
    bytes += len;
    ++n;
    if (len < seg) break;  // a shorter datagram ends the run
  }
  return n;
}

// One sendmmsg's messages, built over the caller's datagrams.
struct MmsgSend {
  std::array<mmsghdr, kMmsgMax> msgs;
  std::array<iovec, kMmsgMax * 4> iov;  // at most this many datagrams per call
  std::array<sockaddr_storage, kMmsgMax> names;
  alignas(cmsghdr) std::array<std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))>, kMmsgMax> control;
  std::array<uint16_t, kMmsgMax> covered;  // datagrams per message
  size_t count = 0;

  void build(std::span<const OutDatagram> out, bool gso) {
    count = 0;
    size_t d = 0;
    while (d < out.size() && count < kMmsgMax) {
      size_t run = gso ? gso_run(out.subspan(d)) : 1;
      run = std::min(run, iov.size() - d);
      if (run == 0) break;
      mmsghdr& m = msgs[count];
      m = mmsghdr{};
      for (size_t k = 0; k < run; ++k) {
        const Bytes& b = out[d + k].data;
        iov[d + k] = iovec{const_cast<uint8_t*>(b.data()), b.size()};
      }
      m.msg_hdr.msg_iov = &iov[d];
      m.msg_hdr.msg_iovlen = run;
      m.msg_hdr.msg_name = &names[count];
      m.msg_hdr.msg_namelen = to_sockaddr(out[d].to, names[count]);
      if (run > 1) {
        m.msg_hdr.msg_control = control[count].data();
        m.msg_hdr.msg_controllen = control[count].size();
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto seg = static_cast<uint16_t>(out[d].data.size());
        std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      }
      covered[count] = static_cast<uint16_t>(run);
      ++count;
      d += run;
    }
  }
};

// The kernel socket as a port: sendto/recvfrom for single datagrams,
// sendmmsg/recvmmsg (with UDP_SEGMENT and UDP_GRO where in force) for
// batches, on the non-blocking descriptor; the waits on Asio's reactor.
class SocketPort final : public DatagramPort {
 public:
  SocketPort(const asio::any_io_executor& ex, const SocketAddr& local, uint32_t rcv, uint32_t snd,
             PortBatching batching)
      : socket_(ex), local_(local), rcv_(rcv), snd_(snd), mmsg_(batching.mmsg), gro_(batching.gro),
        gso_(batching.gso) {}

  // UDP_GRO goes on with the first batched receive whose every buffer can
  // hold a coalesced run (the transport's coalescing reader): a receiver
  // that reads through try_recv alone (a port wrapped by another that
  // forwards only the single calls) never meets a coalesced run it would
  // cut short.
  ~SocketPort() override {
    boost::system::error_code ec;
    socket_.close(ec);
  }

  udp::socket& socket() { return socket_; }

  const SocketAddr& local_addr() const noexcept override { return local_; }
  uint32_t recv_buffer_size() const noexcept override { return rcv_; }
  uint32_t send_buffer_size() const noexcept override { return snd_; }
  int native_handle() const noexcept override { return const_cast<udp::socket&>(socket_).native_handle(); }

  std::optional<Result<size_t, IoError>> try_send(std::span<const uint8_t> datagram, const SocketAddr& to) override {
    sockaddr_storage sa;
    const socklen_t sa_len = to_sockaddr(to, sa);
    for (;;) {
      const ssize_t n = ::sendto(socket_.native_handle(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                                 reinterpret_cast<const sockaddr*>(&sa), sa_len);
      if (n >= 0) return Result<size_t, IoError>(static_cast<size_t>(n));
      const int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) return std::nullopt;
      return Result<size_t, IoError>(Err(IoError::from_errno(e)));
    }
  }

  std::optional<Result<Received, IoError>> try_recv(std::span<uint8_t> buf) override {
    for (;;) {
      sockaddr_storage sa;
      socklen_t len = sizeof sa;
      // MSG_TRUNC makes the result the datagram's real length, so a datagram
      // that did not fit is recognised instead of being taken as a short one.
      const ssize_t n = ::recvfrom(socket_.native_handle(), buf.data(), buf.size(), MSG_TRUNC | MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&sa), &len);
      if (n >= 0) {
        return Result<Received, IoError>(Received{
            static_cast<size_t>(n), from_sockaddr(reinterpret_cast<const sockaddr*>(&sa), len).value_or(SocketAddr{})});
      }
      const int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) return std::nullopt;
      return Result<Received, IoError>(Err(IoError::from_errno(e)));
    }
  }

  PortBatching batching() const noexcept override {
    return {.mmsg = mmsg_, .gso = gso_.load(std::memory_order_relaxed), .gro = gro_};
  }
  uint64_t gso_refusals() const noexcept override { return gso_refusals_.load(std::memory_order_relaxed); }

  BatchSent try_send_batch(std::span<const OutDatagram> out) override {
    if (!mmsg_) return DatagramPort::try_send_batch(out);
    BatchSent sent;
    MmsgSend batch;
    while (sent.taken < out.size()) {
      const bool gso = gso_.load(std::memory_order_relaxed);
      batch.build(out.subspan(sent.taken), gso);
      const int k = ::sendmmsg(socket_.native_handle(), batch.msgs.data(), static_cast<unsigned>(batch.count),
                               MSG_NOSIGNAL);
      if (k < 0) {
        const int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) return sent;
        if (batch.covered[0] > 1 && gso_refused(e)) {
          // Refused for UDP_SEGMENT: off for good, the same datagrams again.
          gso_refusals_.fetch_add(1, std::memory_order_relaxed);
          gso_.store(false, std::memory_order_relaxed);
          continue;
        }
        sent.error = IoError::from_errno(e);
        return sent;
      }
      for (int i = 0; i < k; ++i) sent.taken += batch.covered[static_cast<size_t>(i)];
      // Fewer messages than offered: the next call meets what stopped it.
    }
    return sent;
  }

  Result<size_t, IoError> try_recv_batch(std::span<RecvSlot> slots) override {
    if (!mmsg_) return DatagramPort::try_recv_batch(slots);
    const size_t n = std::min(slots.size(), kMmsgMax);
    if (gro_ && !gro_on_) {
      const bool room = std::all_of(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(n),
                                    [](const RecvSlot& s) { return s.buf.size() >= COALESCED_BUFFER; });
      if (room) {
        auto on = set_int_option(socket_.native_handle(), SOL_UDP, UDP_GRO, 1);
        if (!on) return Err(std::move(on.error()));
        gro_on_ = true;
      }
    }
    std::array<mmsghdr, kMmsgMax> msgs;
    std::array<iovec, kMmsgMax> iov;
    std::array<sockaddr_storage, kMmsgMax> names;
    alignas(cmsghdr) std::array<std::array<uint8_t, CMSG_SPACE(sizeof(int))>, kMmsgMax> control;
    for (size_t i = 0; i < n; ++i) {
      iov[i] = iovec{slots[i].buf.data(), slots[i].buf.size()};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &names[i];
      msgs[i].msg_hdr.msg_namelen = sizeof names[i];
      if (gro_on_) {
        msgs[i].msg_hdr.msg_control = control[i].data();
        msgs[i].msg_hdr.msg_controllen = control[i].size();
      }
    }
    for (;;) {
      // MSG_TRUNC makes each length the datagram's real one (see try_recv).
      const int k = ::recvmmsg(socket_.native_handle(), msgs.data(), static_cast<unsigned>(n),
                               MSG_TRUNC | MSG_DONTWAIT, nullptr);
      if (k < 0) {
        const int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) return size_t{0};
        return Err(IoError::from_errno(e));
      }
      for (size_t i = 0; i < static_cast<size_t>(k); ++i) {
        const msghdr& h = msgs[i].msg_hdr;
        Received& got = slots[i].got;
        got.len = msgs[i].msg_len;
        got.from = from_sockaddr(reinterpret_cast<const sockaddr*>(&names[i]), h.msg_namelen).value_or(SocketAddr{});
        got.segment = 0;
        if (!gro_on_) continue;
        for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
          if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int seg = 0;
            std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
            if (seg > 0 && static_cast<size_t>(seg) < got.len) got.segment = static_cast<size_t>(seg);
          }
        }
      }
      return static_cast<size_t>(k);
    }
  }

  rt::Task<Result<void, IoError>> wait_readable() override { return wait(udp::socket::wait_read); }
  rt::Task<Result<void, IoError>> wait_writable() override { return wait(udp::socket::wait_write); }

 private:
  rt::Task<Result<void, IoError>> wait(udp::socket::wait_type what) {
    auto [ec] = co_await socket_.async_wait(what, asio::as_tuple(asio::use_awaitable));
    rethrow_if_aborted(ec);
    if (ec) co_return Err(IoError::from_errno(ec.value()));
    co_return Result<void, IoError>{};
  }

  udp::socket socket_;
  SocketAddr local_;
  uint32_t rcv_;
  uint32_t snd_;
  const bool mmsg_;
  const bool gro_;       // offered by the kernel
  bool gro_on_ = false;  // set on the socket (the receiver's alone)
  std::atomic<bool> gso_;  // sends from any thread; cleared by the first refusal
  std::atomic<uint64_t> gso_refusals_{0};
};

// The batched paths of `want` this kernel accepts on `fd` (UDP_GRO is
// probed by setting and clearing it, UDP_SEGMENT, which is per send, by
// reading the option).
PortBatching probe_batching(int fd, PortBatching want) {
  PortBatching got;
  got.mmsg = want.mmsg;
  if (!got.mmsg) return got;
  if (want.gso) {
    int seg = 0;
    socklen_t len = sizeof seg;
    got.gso = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, &len) == 0;
  }
  if (want.gro) got.gro = set_int_option(fd, SOL_UDP, UDP_GRO, 1) && set_int_option(fd, SOL_UDP, UDP_GRO, 0);
  return got;
}

}  // namespace

UdpTransport::UdpTransport(std::shared_ptr<DatagramPort> port)
    : port_(std::move(port)),
      local_addr_(port_->local_addr()),
      recv_buffer_size_(port_->recv_buffer_size()),
      send_buffer_size_(port_->send_buffer_size()) {}

UdpTransport::~UdpTransport() = default;

std::shared_ptr<UdpTransport> UdpTransport::over(std::shared_ptr<DatagramPort> port) {
  return std::shared_ptr<UdpTransport>(new UdpTransport(std::move(port)));
}

Result<std::shared_ptr<UdpTransport>, IoError> UdpTransport::bind(const asio::any_io_executor& ex,
                                                                 const SocketAddr& addr, uint32_t recv_buffer_size,
                                                                 uint32_t send_buffer_size, PortBatching batching) {
  const bool v6 = addr.is_v6;
  FdGuard fd{::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP)};
  if (fd.fd < 0) return Err(IoError::from_errno(errno));
  // An IPv6 socket serves IPv6 only, so an IPv4 socket can share the port.
  if (v6) ZOR_TRY(set_int_option(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, 1));
  ZOR_TRY(set_int_option(fd.fd, SOL_SOCKET, SO_RCVBUF, clamp_buffer(recv_buffer_size)));
  ZOR_TRY(set_int_option(fd.fd, SOL_SOCKET, SO_SNDBUF, clamp_buffer(send_buffer_size)));
  // No SO_REUSEADDR: on Linux it lets two UDP sockets share a port, and a
  // second node bound where another listens must fail, not split its traffic.
  sockaddr_storage sa;
  const socklen_t sa_len = to_sockaddr(addr, sa);
  if (::bind(fd.fd, reinterpret_cast<const sockaddr*>(&sa), sa_len) != 0) return Err(IoError::from_errno(errno));

  socklen_t len = sizeof sa;
  if (::getsockname(fd.fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return Err(IoError::from_errno(errno));
  const SocketAddr local = from_sockaddr(reinterpret_cast<const sockaddr*>(&sa), len).value_or(addr);
  const uint32_t rcv = read_int_option(fd.fd, SOL_SOCKET, SO_RCVBUF);
  const uint32_t snd = read_int_option(fd.fd, SOL_SOCKET, SO_SNDBUF);

  const PortBatching in_force = probe_batching(fd.fd, batching);
  auto port = std::make_shared<SocketPort>(rt::io_executor(ex), local, rcv, snd, in_force);
  boost::system::error_code ec;
  port->socket().assign(v6 ? udp::v6() : udp::v4(), fd.fd, ec);
  if (ec) return Err(IoError::from_errno(ec.value()));
  fd.release();  // the socket object owns it now
  port->socket().non_blocking(true, ec);
  if (ec) return Err(IoError::from_errno(ec.value()));
  return over(std::move(port));
}

rt::Task<Result<std::shared_ptr<UdpTransport>, IoError>> UdpTransport::bind(SocketAddr addr,
                                                                           uint32_t recv_buffer_size,
                                                                           uint32_t send_buffer_size) {
  co_return bind(co_await asio::this_coro::executor, addr, recv_buffer_size, send_buffer_size);
}

int UdpTransport::native_handle() const noexcept { return port_->native_handle(); }

rt::Task<Result<size_t, IoError>> UdpTransport::send_raw(Bytes datagram, SocketAddr to) {
  for (;;) {
    if (auto r = port_->try_send({datagram.data(), datagram.size()}, to)) co_return std::move(*r);
    auto waited = co_await port_->wait_writable();
    if (!waited) co_return Err(std::move(waited.error()));
  }
}

rt::Task<Result<void, SendError>> UdpTransport::send_within(Bytes datagram, SocketAddr to, PeerAddr dest,
                                                            Duration deadline) {
  if (auto r = port_->try_send({datagram.data(), datagram.size()}, to)) {
    if (!*r) co_return Err(SendError::failed(r->error()));
    co_return Result<void, SendError>{};
  }
  // The port cannot take it now: only then is a timer armed, around the
  // wait for writability and the retries after it.
  co_return co_await send_with_deadline(std::move(dest), send_raw(std::move(datagram), to), deadline);
}

rt::Task<Result<void, SendError>> UdpTransport::send_with_deadline(PeerAddr dest,
                                                                   rt::Task<Result<size_t, IoError>> op,
                                                                   Duration deadline) {
  auto r = co_await rt::timeout(deadline, std::move(op));
  if (!r) co_return Err(SendError::deadline_exceeded(dest, deadline));
  if (!*r) co_return Err(SendError::failed(r->error()));
  co_return Result<void, SendError>{};
}

std::optional<Result<size_t, IoError>> UdpTransport::try_send_raw(const Bytes& datagram, const SocketAddr& to) {
  return port_->try_send({datagram.data(), datagram.size()}, to);
}

uint64_t UdpTransport::gso_refusals() const noexcept { return port_->gso_refusals(); }

BatchSent UdpTransport::try_send_batch(std::span<const OutDatagram> batch) { return port_->try_send_batch(batch); }

rt::Task<std::vector<Result<void, SendError>>> UdpTransport::send_batch_within(std::vector<OutDatagram> batch,
                                                                              Duration deadline) {
  std::vector<Result<void, SendError>> outcome;
  outcome.reserve(batch.size());
  std::optional<std::chrono::steady_clock::time_point> first_full;
  size_t done = 0;
  while (done < batch.size()) {
    BatchSent sent = port_->try_send_batch(std::span<const OutDatagram>(batch).subspan(done));
    outcome.resize(outcome.size() + sent.taken);
    done += sent.taken;
    if (sent.error) {
      outcome.emplace_back(Err(SendError::failed(*sent.error)));
      ++done;
      continue;
    }
    if (done == batch.size()) break;
    // Full: the deadline runs from the first time the socket refused.
    const auto now = std::chrono::steady_clock::now();
    if (!first_full) first_full = now;
    const auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *first_full);
    const auto left = std::max(deadline.to_chrono() - spent, std::chrono::nanoseconds{0});
    auto waited = co_await rt::timeout(left, port_->wait_writable());
    if (!waited || !*waited) {
      for (; done < batch.size(); ++done) {
        if (!waited) {
          outcome.emplace_back(Err(SendError::deadline_exceeded(PeerAddr::udp(batch[done].to), deadline)));
        } else {
          outcome.emplace_back(Err(SendError::failed(waited->error())));
        }
      }
    }
  }
  co_return outcome;
}

BytesMut UdpTransport::take_block() {
  if (spares_.empty()) return recv_pool_.acquire();
  BytesMut b = std::move(spares_.back());
  spares_.pop_back();
  return b;
}

Result<size_t, IoError> UdpTransport::read_ready(std::span<Datagram> out) {
  if (out.empty()) return size_t{0};
  if (coalescing_) return read_coalesced(out);
  // One block per datagram handed out, read straight into it. Blocks a
  // read did not fill stay as spares for the next read, so polling an
  // empty port does not go to the pool.
  // As many as the reads so far needed: a quiet socket keeps one spare
  // block, and each read that fills every block it offered doubles them.
  const size_t asked = std::min(out.size(), RECV_BATCH);
  const size_t want = std::min(asked, read_window_);
  while (spares_.size() < want) spares_.push_back(recv_pool_.acquire());
  std::array<DatagramPort::RecvSlot, RECV_BATCH> slots;
  for (size_t i = 0; i < want; ++i) slots[i].buf = {spares_[i].data(), spares_[i].capacity()};
  for (;;) {
    auto r = port_->try_recv_batch({slots.data(), want});
    if (!r) return Err(std::move(r.error()));
    if (*r == 0) return size_t{0};
    if (*r == want && want == read_window_) read_window_ = std::min(RECV_BATCH, 2 * read_window_);
    // A batch that filled all the caller asked for shows a busy socket:
    // where the kernel coalesces, the next reads go through the coalescing
    // buffers (a quiet socket never pays for them).
    if (*r == want && want == asked && asked > 1 && port_->batching().gro) coalescing_ = true;
    size_t n = 0;
    for (size_t i = 0; i < *r; ++i) {
      if (slots[i].got.len > spares_[i].capacity()) {
        oversized_discarded_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      spares_[i].set_filled(slots[i].got.len);
      out[n++] = Datagram{std::move(spares_[i]), slots[i].got.from};
    }
    if (n > 0) {
      std::erase_if(spares_, [](const BytesMut& b) { return !b.is_lent(); });
      return n;
    }
    // Every one was too long: their blocks are untouched; read on.
  }
}

size_t UdpTransport::take_coalesced(std::span<Datagram> out) {
  size_t n = 0;
  while (n < out.size() && next_coalesced_ < coalesced_.size()) {
    Coalesced& c = coalesced_[next_coalesced_];
    const uint8_t* base = coalesced_bufs_[next_coalesced_].get();
    if (c.got.len > DatagramPort::COALESCED_BUFFER) {
      // Cut short by the buffer (not a run the kernel made): one datagram.
      oversized_discarded_.fetch_add(1, std::memory_order_relaxed);
      ++next_coalesced_;
      continue;
    }
    const size_t seg = c.got.segment != 0 ? c.got.segment : c.got.len;
    const size_t len = std::min(seg, c.got.len - c.offset);
    if (len > RECV_BUFFER_CAPACITY) {
      oversized_discarded_.fetch_add(1, std::memory_order_relaxed);
    } else {
      BytesMut b = take_block();
      copy_bytes(b.data(), base + c.offset, len);
      b.set_filled(len);
      out[n++] = Datagram{std::move(b), c.got.from};
    }
    c.offset += len;
    // An empty datagram is one segment of no bytes.
    if (len == 0 || c.offset >= c.got.len) ++next_coalesced_;
  }
  return n;
}

Result<size_t, IoError> UdpTransport::read_coalesced(std::span<Datagram> out) {
  for (;;) {
    const size_t n = take_coalesced(out);
    if (n > 0) return n;
    // No more buffers than datagrams asked for (a run may still fill more),
    // nor than the reads so far needed: a quiet socket holds one buffer,
    // and each read that fills every buffer it offered doubles them.
    const size_t want = std::min({out.size(), GRO_SLOTS, coalesced_window_});
    while (coalesced_bufs_.size() < want)
      coalesced_bufs_.push_back(std::make_unique_for_overwrite<uint8_t[]>(DatagramPort::COALESCED_BUFFER));
    std::array<DatagramPort::RecvSlot, GRO_SLOTS> slots;
    for (size_t i = 0; i < want; ++i) slots[i].buf = {coalesced_bufs_[i].get(), DatagramPort::COALESCED_BUFFER};
    auto r = port_->try_recv_batch({slots.data(), want});
    if (!r) return Err(std::move(r.error()));
    if (*r == 0) return size_t{0};
    if (*r == want && want == coalesced_window_) coalesced_window_ = std::min(GRO_SLOTS, 2 * coalesced_window_);
    coalesced_.clear();
    next_coalesced_ = 0;
    for (size_t i = 0; i < *r; ++i) {
      if (slots[i].got.segment != 0) coalesced_reads_.fetch_add(1, std::memory_order_relaxed);
      coalesced_.push_back(Coalesced{slots[i].got, 0});
    }
  }
}

namespace {

// Holds the transport's one-receiver flag for one receive.
struct ReceiverClaim {
  explicit ReceiverClaim(std::atomic<bool>& f) : flag(f) {
    if (flag.exchange(true, std::memory_order_acquire))
      platform::fatal("net", "two concurrent receives on one UDP transport");
  }
  ~ReceiverClaim() { flag.store(false, std::memory_order_release); }
  ReceiverClaim(const ReceiverClaim&) = delete;
  ReceiverClaim& operator=(const ReceiverClaim&) = delete;
  std::atomic<bool>& flag;
};

}  // namespace

namespace {

// One datagram from read_ready's batch form, or nothing when none is ready.
std::optional<Result<Datagram, IoError>> single(Result<size_t, IoError> r, Datagram& d) {
  if (!r) return Result<Datagram, IoError>(Err(std::move(r.error())));
  if (*r == 0) return std::nullopt;
  return Result<Datagram, IoError>(std::move(d));
}

}  // namespace

std::optional<Result<Datagram, IoError>> UdpTransport::try_recv_from() {
  ReceiverClaim claim(receiving_);
  Datagram d;
  return single(read_ready({&d, 1}), d);
}

rt::Task<Result<Datagram, IoError>> UdpTransport::recv_from() {
  ReceiverClaim claim(receiving_);
  for (;;) {
    Datagram d;
    if (auto r = single(read_ready({&d, 1}), d)) co_return std::move(*r);
    auto waited = co_await port_->wait_readable();
    if (!waited) co_return Err(std::move(waited.error()));
  }
}

Result<size_t, IoError> UdpTransport::try_recv_batch(std::span<Datagram> out) {
  ReceiverClaim claim(receiving_);
  return read_ready(out);
}

rt::Task<Result<size_t, IoError>> UdpTransport::recv_batch(std::span<Datagram> out) {
  ReceiverClaim claim(receiving_);
  for (;;) {
    auto r = read_ready(out);
    if (!r || *r > 0) co_return r;
    auto waited = co_await port_->wait_readable();
    if (!waited) co_return Err(std::move(waited.error()));
  }
}

}  // namespace zor::net
