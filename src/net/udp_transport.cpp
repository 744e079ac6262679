#include "net/udp_transport.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <optional>
#include <utility>

#include "platform/fatal.h"
#include "rt/join_all.h"
#include "rt/time.h"

namespace zor::net {

namespace asio = boost::asio;
using asio::ip::udp;

SendError SendError::deadline_exceeded(const PeerAddr& dest, Duration deadline) {
  return {Kind::DeadlineExceeded, "send to " + dest.display() + " exceeded the " + deadline.debug() + " datagram deadline"};
}

struct UdpTransport::Impl {
  explicit Impl(const asio::any_io_executor& ex) : socket(ex) {}
  udp::socket socket;
};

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

}  // namespace

UdpTransport::UdpTransport(std::unique_ptr<Impl> impl, const SocketAddr& local, uint32_t rcv, uint32_t snd)
    : impl_(std::move(impl)), local_addr_(local), recv_buffer_size_(rcv), send_buffer_size_(snd) {}

UdpTransport::~UdpTransport() {
  boost::system::error_code ec;
  impl_->socket.close(ec);
}

Result<std::shared_ptr<UdpTransport>, IoError> UdpTransport::bind(const asio::any_io_executor& ex,
                                                                 const SocketAddr& addr, uint32_t recv_buffer_size,
                                                                 uint32_t send_buffer_size) {
  const bool v6 = addr.is_v6;
  FdGuard fd{::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP)};
  if (fd.fd < 0) return Err(IoError::from_errno(errno));
  // An IPv6 socket serves IPv6 only, so an IPv4 socket can share the port.
  if (v6) ZOR_TRY(set_int_option(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, 1));
  ZOR_TRY(set_int_option(fd.fd, SOL_SOCKET, SO_RCVBUF, clamp_buffer(recv_buffer_size)));
  ZOR_TRY(set_int_option(fd.fd, SOL_SOCKET, SO_SNDBUF, clamp_buffer(send_buffer_size)));
  ZOR_TRY(set_int_option(fd.fd, SOL_SOCKET, SO_REUSEADDR, 1));
  sockaddr_storage sa;
  const socklen_t sa_len = to_sockaddr(addr, sa);
  if (::bind(fd.fd, reinterpret_cast<const sockaddr*>(&sa), sa_len) != 0) return Err(IoError::from_errno(errno));

  socklen_t len = sizeof sa;
  if (::getsockname(fd.fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return Err(IoError::from_errno(errno));
  const SocketAddr local = from_sockaddr(reinterpret_cast<const sockaddr*>(&sa), len).value_or(addr);
  const uint32_t rcv = read_int_option(fd.fd, SOL_SOCKET, SO_RCVBUF);
  const uint32_t snd = read_int_option(fd.fd, SOL_SOCKET, SO_SNDBUF);

  auto impl = std::make_unique<Impl>(rt::io_executor(ex));
  boost::system::error_code ec;
  impl->socket.assign(v6 ? udp::v6() : udp::v4(), fd.fd, ec);
  if (ec) return Err(IoError::from_errno(ec.value()));
  fd.release();  // the socket object owns it now
  impl->socket.non_blocking(true, ec);
  if (ec) return Err(IoError::from_errno(ec.value()));
  return std::shared_ptr<UdpTransport>(new UdpTransport(std::move(impl), local, rcv, snd));
}

rt::Task<Result<std::shared_ptr<UdpTransport>, IoError>> UdpTransport::bind(SocketAddr addr,
                                                                           uint32_t recv_buffer_size,
                                                                           uint32_t send_buffer_size) {
  co_return bind(co_await asio::this_coro::executor, addr, recv_buffer_size, send_buffer_size);
}

int UdpTransport::native_handle() const noexcept { return impl_->socket.native_handle(); }

namespace {

// One sendto of the whole datagram to `to` (`to_len` bytes of it). Nothing
// when the kernel's send buffer is full (the caller waits for writability
// and tries again).
std::optional<Result<size_t, IoError>> try_send(int fd, const Bytes& datagram, const sockaddr_storage& to,
                                                socklen_t to_len) {
  for (;;) {
    const ssize_t n = ::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&to), to_len);
    if (n >= 0) return Result<size_t, IoError>(static_cast<size_t>(n));
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) return std::nullopt;
    return Result<size_t, IoError>(Err(IoError::from_errno(e)));
  }
}

}  // namespace

rt::Task<Result<size_t, IoError>> UdpTransport::send_raw(Bytes datagram, SocketAddr to) {
  const int fd = impl_->socket.native_handle();
  sockaddr_storage sa;
  const socklen_t sa_len = to_sockaddr(to, sa);
  for (;;) {
    if (auto r = try_send(fd, datagram, sa, sa_len)) co_return std::move(*r);
    auto [ec] = co_await impl_->socket.async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    rethrow_if_aborted(ec);
    if (ec) co_return Err(IoError::from_errno(ec.value()));
  }
}

rt::Task<Result<void, SendError>> UdpTransport::send_within(Bytes datagram, SocketAddr to, PeerAddr dest,
                                                            Duration deadline) {
  sockaddr_storage sa;
  const socklen_t sa_len = to_sockaddr(to, sa);
  if (auto r = try_send(impl_->socket.native_handle(), datagram, sa, sa_len)) {
    if (!*r) co_return Err(SendError::failed(r->error()));
    co_return Result<void, SendError>{};
  }
  // The kernel's buffer is full: only now is a timer armed, around the wait
  // for writability and the retries after it.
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
  sockaddr_storage sa;
  const socklen_t sa_len = to_sockaddr(to, sa);
  return try_send(impl_->socket.native_handle(), datagram, sa, sa_len);
}

std::optional<Result<Datagram, IoError>> UdpTransport::read_ready() {
  const int fd = impl_->socket.native_handle();
  // One block per datagram handed out. A read that finds nothing keeps its
  // block as the spare for the next read, so polling an empty socket does
  // not go to the pool.
  BytesMut buf = spare_.is_lent() ? std::move(spare_) : recv_pool_.acquire();
  for (;;) {
    sockaddr_storage sa;
    socklen_t len = sizeof sa;
    // MSG_TRUNC makes the result the datagram's real length, so a datagram
    // that did not fit is recognised instead of being taken as a short one.
    const ssize_t n =
        ::recvfrom(fd, buf.data(), buf.capacity(), MSG_TRUNC | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n >= 0) {
      if (static_cast<size_t>(n) > buf.capacity()) {
        oversized_discarded_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      buf.set_filled(static_cast<size_t>(n));
      return Result<Datagram, IoError>(
          Datagram{std::move(buf), from_sockaddr(reinterpret_cast<const sockaddr*>(&sa), len).value_or(SocketAddr{})});
    }
    const int e = errno;
    if (e == EINTR) continue;
    spare_ = std::move(buf);
    if (e == EAGAIN || e == EWOULDBLOCK) return std::nullopt;
    return Result<Datagram, IoError>(Err(IoError::from_errno(e)));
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

std::optional<Result<Datagram, IoError>> UdpTransport::try_recv_from() {
  ReceiverClaim claim(receiving_);
  return read_ready();
}

rt::Task<Result<Datagram, IoError>> UdpTransport::recv_from() {
  ReceiverClaim claim(receiving_);
  for (;;) {
    if (auto r = read_ready()) co_return std::move(*r);
    auto [ec] = co_await impl_->socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    rethrow_if_aborted(ec);
    if (ec) co_return Err(IoError::from_errno(ec.value()));
  }
}

}  // namespace zor::net
