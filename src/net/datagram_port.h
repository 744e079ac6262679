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
// datagram: a datagram is taken from the port only by try_recv and
// try_recv_batch.
//
// Batches: try_send_batch and try_recv_batch move several datagrams per
// call. Their defaults loop the single-datagram calls, so a port that has
// nothing better (a simulated network) keeps working unchanged; the kernel
// socket answers them with one sendmmsg/recvmmsg, and where the kernel
// offers them with UDP_SEGMENT (runs of equal-size datagrams to one address
// handed over as one) and UDP_GRO (datagrams of one flow received as one
// coalesced buffer, reported through Received::segment).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "base/socket_addr.h"
#include "rt/task.h"

namespace zor::net {

// One datagram of a batched send.
struct OutDatagram {
  Bytes data;
  SocketAddr to;
};

// What a batched send did: the first `taken` datagrams were handed to the
// network. When `error` is set, the datagram after them was refused with it
// and not sent (the caller decides whether to go on with the rest); when
// not, and fewer than all were taken, the port is full for now.
struct BatchSent {
  size_t taken = 0;
  std::optional<IoError> error;
};

// The batched paths a port uses (all off for a port without them).
struct PortBatching {
  bool mmsg = false;  // sendmmsg/recvmmsg
  bool gso = false;   // UDP_SEGMENT on sends
  bool gro = false;   // UDP_GRO on receives: buffers must hold a coalesced run
};

class DatagramPort {
 public:
  // What try_recv took: the datagram's real length (larger than the buffer
  // when it did not fit: its first bytes were written, the rest is lost and
  // the caller discards it) and its sender. A nonzero `segment` (only on a
  // port with gro) means the kernel coalesced several datagrams of one
  // sender: the buffer holds them back to back, each `segment` bytes long
  // except the last, which may be shorter.
  struct Received {
    size_t len = 0;
    SocketAddr from;
    size_t segment = 0;
  };

  // One buffer of a batched receive and what landed in it.
  struct RecvSlot {
    std::span<uint8_t> buf;
    Received got;
  };

  // The buffer size a receive must offer when the port coalesces (gro):
  // the largest UDP payload.
  static constexpr size_t COALESCED_BUFFER = 65536;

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

  // Hands datagrams of `out` to the network in order, as many as it takes
  // now (see BatchSent). Never waits.
  virtual BatchSent try_send_batch(std::span<const OutDatagram> out) {
    BatchSent sent;
    for (const OutDatagram& d : out) {
      auto r = try_send(d.data.span(), d.to);
      if (!r) break;
      if (!*r) {
        sent.error = std::move(r->error());
        break;
      }
      ++sent.taken;
    }
    return sent;
  }

  // Fills `slots` from the front with waiting datagrams, in arrival order:
  // how many were filled (0 when none waits), or the error of the first
  // receive (none filled). An error met after some datagrams ends the
  // batch; a lasting one is reported by the next call.
  virtual Result<size_t, IoError> try_recv_batch(std::span<RecvSlot> slots) {
    size_t n = 0;
    for (RecvSlot& s : slots) {
      auto r = try_recv(s.buf);
      if (!r) break;
      if (!*r) {
        if (n == 0) return Err(std::move(r->error()));
        break;
      }
      s.got = **r;
      ++n;
    }
    return n;
  }

  // The batched paths in force.
  virtual PortBatching batching() const noexcept { return {}; }
  // Sends on which the kernel refused UDP_SEGMENT (it is off after the first).
  virtual uint64_t gso_refusals() const noexcept { return 0; }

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
