// DatagramPort: where a UdpTransport's datagrams enter and leave. A bound
// kernel UDP socket is one kind of port (UdpTransport::bind makes it); a
// test network carries nodes through ports of its own (simulated hosts and
// NAT boxes), and a port bound inside another network namespace is handed
// over ready. The transport above keeps its receive pool, its one-receiver
// rule, its oversized-datagram discards and its send deadlines, whatever
// the port.
//
// A port never waits inside try_send/try_recv; the waits are separate and
// may wake spuriously, so callers loop "try, then wait". Every wait is a
// suspension point at which the task may be aborted without losing a
// datagram: a datagram is taken from the port only by try_recv.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/socket_addr.h"
#include "rt/task.h"

namespace zor::net {

class DatagramPort {
 public:
  // What try_recv took: the datagram's real length (larger than the buffer
  // when it did not fit: its first bytes were written, the rest is lost and
  // the caller discards it) and its sender.
  struct Received {
    size_t len = 0;
    SocketAddr from;
  };

  virtual ~DatagramPort() = default;

  // The address peers send to in order to reach this port (for a socket,
  // as read back after binding).
  virtual const SocketAddr& local_addr() const noexcept = 0;

  // Hands `datagram` whole to the network for `to`: the byte count taken,
  // the network's error, or nothing when the port cannot take it now (a
  // full kernel buffer; wait_writable, then try again).
  virtual std::optional<Result<size_t, IoError>> try_send(std::span<const uint8_t> datagram,
                                                          const SocketAddr& to) = 0;

  // The next waiting datagram copied into `buf`, or nothing when none waits.
  virtual std::optional<Result<Received, IoError>> try_recv(std::span<uint8_t> buf) = 0;

  // Completes once try_recv may find a datagram / try_send may be taken.
  virtual rt::Task<Result<void, IoError>> wait_readable() = 0;
  virtual rt::Task<Result<void, IoError>> wait_writable() = 0;

  // Buffer sizes in force, in bytes (0 where the port has none).
  virtual uint32_t recv_buffer_size() const noexcept { return 0; }
  virtual uint32_t send_buffer_size() const noexcept { return 0; }
  // The socket's descriptor, for reading its options; -1 for a port that
  // is not a kernel socket.
  virtual int native_handle() const noexcept { return -1; }
};

}  // namespace zor::net
