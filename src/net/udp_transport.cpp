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

// The kernel socket as a port: one sendto/recvfrom per call on the
// non-blocking descriptor, the waits on Asio's reactor.
class SocketPort final : public DatagramPort {
 public:
  SocketPort(const asio::any_io_executor& ex, const SocketAddr& local, uint32_t rcv, uint32_t snd)
      : socket_(ex), local_(local), rcv_(rcv), snd_(snd) {}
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
};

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

  auto port = std::make_shared<SocketPort>(rt::io_executor(ex), local, rcv, snd);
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

std::optional<Result<Datagram, IoError>> UdpTransport::read_ready() {
  // One block per datagram handed out. A read that finds nothing keeps its
  // block as the spare for the next read, so polling an empty port does
  // not go to the pool.
  BytesMut buf = spare_.is_lent() ? std::move(spare_) : recv_pool_.acquire();
  for (;;) {
    auto r = port_->try_recv({buf.data(), buf.capacity()});
    if (!r) {
      spare_ = std::move(buf);
      return std::nullopt;
    }
    if (!*r) {
      spare_ = std::move(buf);
      return Result<Datagram, IoError>(Err(std::move(r->error())));
    }
    if ((*r)->len > buf.capacity()) {
      oversized_discarded_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    buf.set_filled((*r)->len);
    return Result<Datagram, IoError>(Datagram{std::move(buf), (*r)->from});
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
    auto waited = co_await port_->wait_readable();
    if (!waited) co_return Err(std::move(waited.error()));
  }
}

}  // namespace zor::net
