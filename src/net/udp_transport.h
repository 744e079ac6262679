// UdpTransport: one bound UDP socket, the address it is bound to, and its
// receive buffer. Every mesh node owns one for its peer traffic; the
// point-to-point link owns its own.
//
// The socket is created non-blocking and close-on-exec, with SO_RCVBUF,
// SO_SNDBUF and SO_REUSEADDR set (and IPV6_V6ONLY for IPv6) before binding,
// so the buffer sizes hold from the first datagram on. Linux doubles and caps
// the requested buffer sizes; the sizes in force are read back after
// binding.
//
// Sends need no lock: each datagram is one sendto() on the shared
// descriptor, tried at once and, only when the kernel buffer is full,
// retried after waiting for writability. Receives are for one task at a time
// (the one receive loop of the owner); a datagram longer than the largest
// packet is discarded whole (MSG_TRUNC shows its real length), never handed
// out cut short. The socket closes when the last holder of the transport
// lets go.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/duration.h"
#include "base/error.h"
#include "net/peer_addr.h"
#include "base/socket_addr.h"
#include "rt/task.h"

namespace zor::net {

// Longest time one datagram send may take under send_with_deadline.
inline constexpr Duration DATAGRAM_DEADLINE = Duration::from_secs(5);
// Room for the largest packet; larger datagrams are discarded on receive.
inline constexpr size_t RECV_BUFFER_CAPACITY = 8192;

// A send that left the transport without success. display() is the text of
// the connection variant of the bus's adapter error around `message`.
struct SendError {
  enum class Kind { Failed, DeadlineExceeded };
  Kind kind = Kind::Failed;
  // "send failed: {}" or "send to {} exceeded the {} datagram deadline".
  std::string message;

  static SendError failed(const std::string& inner) { return {Kind::Failed, "send failed: " + inner}; }
  static SendError deadline_exceeded(const PeerAddr& dest, Duration deadline);
  std::string display() const { return "connection error: " + message; }
};

struct Datagram {
  Bytes data;  // uniquely owned: a receiver may open it in place
  SocketAddr from;
};

class UdpTransport {
 public:
  // Creates, configures and binds the socket and registers it with `ex`'s
  // I/O context. Any failure closes what was created and returns the
  // system's error.
  static Result<std::shared_ptr<UdpTransport>, IoError> bind(const boost::asio::any_io_executor& ex,
                                                            const SocketAddr& addr, uint32_t recv_buffer_size,
                                                            uint32_t send_buffer_size);
  // The same on the calling coroutine's runtime.
  static rt::Task<Result<std::shared_ptr<UdpTransport>, IoError>> bind(SocketAddr addr, uint32_t recv_buffer_size,
                                                                      uint32_t send_buffer_size);

  ~UdpTransport();
  UdpTransport(const UdpTransport&) = delete;
  UdpTransport& operator=(const UdpTransport&) = delete;

  // The address read back after binding (a requested port 0 shows the port
  // the system chose).
  const SocketAddr& local_addr() const noexcept { return local_addr_; }
  // The kernel's buffer sizes as read back after setting them.
  uint32_t recv_buffer_size() const noexcept { return recv_buffer_size_; }
  uint32_t send_buffer_size() const noexcept { return send_buffer_size_; }

  // Sends `datagram` whole to `to`. Waits without limit while the socket is
  // not writable; never retries after an error, never splits. The result is
  // the byte count the system accepted or its error.
  rt::Task<Result<size_t, IoError>> send_raw(Bytes datagram, SocketAddr to);

  // Runs `op` (a send_raw, or the hand-over of a relay frame) under
  // `deadline`. On expiry `op` is abandoned (a datagram not yet handed to the
  // system is not sent) and the deadline text names `dest`.
  static rt::Task<Result<void, SendError>> send_with_deadline(PeerAddr dest, rt::Task<Result<size_t, IoError>> op,
                                                              Duration deadline = DATAGRAM_DEADLINE);

  // The next datagram and its sender. One receiver at a time: a second
  // concurrent call is a programming error and fatal. Cancel-safe: an
  // abandoned receive loses no datagram.
  rt::Task<Result<Datagram, IoError>> recv_from();

  // The socket's descriptor, for reading its options; never for I/O.
  int native_handle() const noexcept;

  // Datagrams discarded because they were longer than RECV_BUFFER_CAPACITY.
  uint64_t oversized_discarded() const noexcept { return oversized_discarded_.load(std::memory_order_relaxed); }

 private:
  struct Impl;
  UdpTransport(std::unique_ptr<Impl> impl, const SocketAddr& local, uint32_t rcv, uint32_t snd);

  std::unique_ptr<Impl> impl_;
  SocketAddr local_addr_;
  uint32_t recv_buffer_size_ = 0;
  uint32_t send_buffer_size_ = 0;
  std::atomic<bool> receiving_{false};
  std::atomic<uint64_t> oversized_discarded_{0};
};

}  // namespace zor::net
