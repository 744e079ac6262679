// UdpTransport: one bound UDP socket, the address it is bound to, and the
// pool its datagrams are received into. Every mesh node owns one for its
// peer traffic; the point-to-point link and the router own their own.
//
// Receive (one receiver at a time, the owner's receive loop):
//
//   struct Datagram { BytesMut data; SocketAddr from; };
//   rt::Task<Result<Datagram, IoError>> recv_from();
//
//   `data` holds exactly the datagram's bytes (size() is its length) in a
//   block lent from the transport's receive pool (capacity
//   RECV_BUFFER_CAPACITY). It has a single owner, so the owner may open a
//   sealed packet in place through data.data() and then freeze() it into
//   Bytes without a copy; slices of that Bytes keep the block. The block
//   goes back to the pool once the Datagram and everything frozen from it
//   are gone, and is never lent again while any of them is held. The pool
//   keeps at most RECV_POOL_KEEP idle blocks: a receiver that holds more
//   makes the pool lend new blocks, which are freed (not kept) on return.
//   A datagram longer than RECV_BUFFER_CAPACITY is discarded whole (MSG_TRUNC
//   shows its real length), never handed out cut short, and counted in
//   oversized_discarded().
//
//   Batches: try_recv_batch / recv_batch take up to RECV_BATCH ready
//   datagrams with one recvmmsg, each in its own pooled block as above
//   (blocks a batch did not fill stay with the receiver for the next one).
//   With UDP_GRO the kernel may hand several datagrams of one sender as one
//   coalesced buffer: once a batched read has come back full (a busy
//   socket; a quiet one never pays for them) reads go into the receiver's
//   own coalescing buffers (one of 64 KiB at first, up to GRO_SLOTS as full
//   reads call for more) and each
//   segment is copied into a pooled block of its own, so every Datagram
//   keeps the rules above; segments not yet handed out wait, in order, for
//   the next receive.
//
// Send (any number of tasks at once, no lock; each datagram is one
// sendto() on the shared descriptor):
//
//   send_raw(datagram, to)                   no time limit
//   send_within(datagram, to, dest, limit)   bounded by `limit`
//
//   Both try the send at once. Only when the kernel buffer is full do they
//   wait for writability, and only then does send_within arm its deadline,
//   so the common send costs one system call and no timer.
//   send_with_deadline(dest, op, limit) bounds any other send operation (the
//   hand-over of a relay frame to a tunnel) the same way.
//
//   try_send_batch hands a run of datagrams over with one sendmmsg (runs of
//   equal-size datagrams to one address as one UDP_SEGMENT send) and says
//   how many the socket took; send_batch_within sends them all, waiting for
//   writability while the socket is full, the deadline armed only then.
//
// Datagrams enter and leave through a DatagramPort (net/datagram_port.h):
// bind() makes the kernel socket's port, over() takes any other. bind()
// chooses the batched paths once: those asked for (all, unless a test asks
// for fewer) that the kernel accepts. A kernel that refuses UDP_SEGMENT on
// a send (EINVAL, ENOPROTOOPT, EIO, EOPNOTSUPP, or EMSGSIZE for segments
// longer than the path's MTU) turns it off for good (counted in
// gso_refusals()) and the same datagrams go as plain sendmmsg.
//
// The socket is created non-blocking and close-on-exec, with SO_RCVBUF and
// SO_SNDBUF set (and IPV6_V6ONLY for IPv6) before binding, so the buffer
// sizes hold from the first datagram on. The bind is exclusive: no
// SO_REUSEADDR, which on Linux would let a second socket share the port
// (EADDRINUSE instead). Linux doubles and caps
// the requested buffer sizes; the sizes in force are read back after
// binding. The socket closes when the last holder of the transport lets go.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/buffer_pool.h"
#include "base/bytes.h"
#include "base/duration.h"
#include "base/error.h"
#include "net/datagram_port.h"
#include "net/peer_addr.h"
#include "base/socket_addr.h"
#include "rt/task.h"

namespace zor::net {

// Longest time one datagram send may take when bounded.
inline constexpr Duration DATAGRAM_DEADLINE = Duration::from_secs(5);
// Room for the largest packet; larger datagrams are discarded on receive.
inline constexpr size_t RECV_BUFFER_CAPACITY = 8192;
// Idle receive blocks a transport keeps (at most 256 KiB).
inline constexpr size_t RECV_POOL_KEEP = 32;
// Datagrams one batched receive takes at most.
inline constexpr size_t RECV_BATCH = 32;
// Coalesced (UDP_GRO) buffers read at once, 64 KiB each.
inline constexpr size_t GRO_SLOTS = 8;

// A send that left the transport without success, in this layer's words:
// display() is "send failed: {}" around the system error's display, or
// "send to {} exceeded the {} datagram deadline" naming the destination as
// the caller named it. A caller that reports to the bus wraps display() in
// its own connection error.
struct SendError {
  enum class Kind { Failed, DeadlineExceeded };
  Kind kind = Kind::Failed;
  std::string message;

  static SendError failed(const IoError& e) { return {Kind::Failed, "send failed: " + e.display()}; }
  static SendError deadline_exceeded(const PeerAddr& dest, Duration deadline);
  const std::string& display() const noexcept { return message; }
};

struct Datagram {
  BytesMut data;  // lent from the receive pool; the single owner may open it in place
  SocketAddr from;
};

class UdpTransport {
 public:
  // Creates, configures and binds the socket and registers it with `ex`'s
  // I/O context. Any failure closes what was created and returns the
  // system's error.
  // `batching`: the batched paths to use where the kernel offers them
  // (all by default; tests ask for fewer to run each path).
  static Result<std::shared_ptr<UdpTransport>, IoError> bind(const boost::asio::any_io_executor& ex,
                                                            const SocketAddr& addr, uint32_t recv_buffer_size,
                                                            uint32_t send_buffer_size,
                                                            PortBatching batching = all_batching());
  // The same on the calling coroutine's runtime.
  static rt::Task<Result<std::shared_ptr<UdpTransport>, IoError>> bind(SocketAddr addr, uint32_t recv_buffer_size,
                                                                      uint32_t send_buffer_size);
  static constexpr PortBatching all_batching() { return {.mmsg = true, .gso = true, .gro = true}; }
  // A transport over any datagram port (a socket bound elsewhere, a
  // simulated network's port): the same pool, receiver rule and sends.
  static std::shared_ptr<UdpTransport> over(std::shared_ptr<DatagramPort> port);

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

  // send_raw bounded by `deadline`. The first try is immediate; the deadline
  // runs from the moment the kernel refuses it for a full buffer. On expiry
  // the datagram, not yet handed to the system, is not sent, and the
  // deadline text names `dest` (the peer as the caller named it: for a
  // relayed peer its relay display, while `to` is the relay).
  rt::Task<Result<void, SendError>> send_within(Bytes datagram, SocketAddr to, PeerAddr dest,
                                                Duration deadline = DATAGRAM_DEADLINE);

  // Runs `op` (a send that is not a plain socket send, such as the hand-over
  // of a relay frame) under `deadline`. On expiry `op` is abandoned and the
  // deadline text names `dest`.
  static rt::Task<Result<void, SendError>> send_with_deadline(PeerAddr dest, rt::Task<Result<size_t, IoError>> op,
                                                              Duration deadline = DATAGRAM_DEADLINE);

  // The send of send_raw without the wait: the system's result, or nothing
  // when the kernel's buffer is full (nothing was sent). No coroutine, so a
  // caller that sends at once pays one system call and nothing else.
  std::optional<Result<size_t, IoError>> try_send_raw(const Bytes& datagram, const SocketAddr& to);

  // Hands datagrams of `batch` to the socket in order without waiting: how
  // many it took, and the error of the one after them if the system
  // refused it (see BatchSent). No coroutine.
  BatchSent try_send_batch(std::span<const OutDatagram> batch);

  // Sends every datagram of `batch` in order; a run the socket takes at
  // once costs no wait. While the socket is full it waits for writability,
  // and only then is `deadline` armed (once, for the rest of the batch).
  // The outcome per datagram, in order: success, the system's refusal of
  // that datagram alone, or the deadline, which ends every datagram not yet
  // handed over (its text names the datagram's address).
  rt::Task<std::vector<Result<void, SendError>>> send_batch_within(std::vector<OutDatagram> batch,
                                                                  Duration deadline = DATAGRAM_DEADLINE);

  // Ready datagrams moved into `out` from the front (at most RECV_BATCH per
  // call, in arrival order): how many, 0 when none is ready, or the
  // receive's error (none taken). Never waits. The rules of recv_from.
  Result<size_t, IoError> try_recv_batch(std::span<Datagram> out);

  // Waits until at least one datagram is ready, then takes what is ready as
  // try_recv_batch does. `out` is the caller's and must outlive the await.
  // Cancel-safe, one receiver at a time as recv_from.
  rt::Task<Result<size_t, IoError>> recv_batch(std::span<Datagram> out);

  // A datagram that is ready now (or the receive's error), else nothing;
  // never waits. The same rules as recv_from (one receiver, the pool, the
  // oversized discards); a receive loop drains ready datagrams with it and
  // awaits recv_from only when nothing is ready.
  std::optional<Result<Datagram, IoError>> try_recv_from();

  // The next datagram and its sender (see the top of this file). One
  // receiver at a time: a second concurrent call is a programming error and
  // fatal. Cancel-safe: an abandoned receive loses no datagram.
  rt::Task<Result<Datagram, IoError>> recv_from();

  // The socket's descriptor, for reading its options; never for I/O (-1
  // when the port is not a kernel socket).
  int native_handle() const noexcept;
  const std::shared_ptr<DatagramPort>& port() const noexcept { return port_; }

  // Datagrams discarded because they were longer than RECV_BUFFER_CAPACITY.
  uint64_t oversized_discarded() const noexcept { return oversized_discarded_.load(std::memory_order_relaxed); }
  // The batched paths in force.
  PortBatching batching() const noexcept { return port_->batching(); }
  // Sends on which the kernel refused UDP_SEGMENT (after the first, the
  // transport sends without it).
  uint64_t gso_refusals() const noexcept;
  // Reads in which the kernel coalesced several datagrams (UDP_GRO).
  uint64_t coalesced_reads() const noexcept { return coalesced_reads_.load(std::memory_order_relaxed); }
  // Receive blocks the pool has made so far (it stays put while received
  // datagrams are released as they are handled).
  uint64_t recv_blocks_made() const noexcept { return recv_pool_.blocks_made(); }

 private:
  explicit UdpTransport(std::shared_ptr<DatagramPort> port);

  // Non-blocking reads under the receiver's claim (see try_recv_batch).
  Result<size_t, IoError> read_ready(std::span<Datagram> out);
  // Coalesced segments still waiting moved into `out`; how many.
  size_t take_coalesced(std::span<Datagram> out);
  Result<size_t, IoError> read_coalesced(std::span<Datagram> out);
  BytesMut take_block();

  // A coalesced buffer read and how far it was handed out.
  struct Coalesced {
    DatagramPort::Received got;
    size_t offset = 0;  // the next segment's start
  };

  std::shared_ptr<DatagramPort> port_;
  SocketAddr local_addr_;
  uint32_t recv_buffer_size_ = 0;
  uint32_t send_buffer_size_ = 0;
  BufferPool recv_pool_{RECV_BUFFER_CAPACITY, RECV_POOL_KEEP};
  // Blocks a read did not fill, for the next one; the receiver's alone.
  std::vector<BytesMut> spares_;
  // The datagrams a plain batched read asks for: 1 at first, doubled (up to
  // RECV_BATCH) by each read that fills them all.
  size_t read_window_ = 1;
  // Reads go through the coalescing buffers (a port with gro whose plain
  // batched reads came back full); the receiver's alone.
  bool coalescing_ = false;
  // The coalescing buffers (at most GRO_SLOTS of COALESCED_BUFFER, made as
  // the reads need them: `coalesced_window_` doubles from 1 with each read
  // that fills every buffer it offered) and the reads in them not yet
  // handed out (from `next_coalesced_`).
  std::vector<std::unique_ptr<uint8_t[]>> coalesced_bufs_;
  size_t coalesced_window_ = 1;
  std::vector<Coalesced> coalesced_;
  size_t next_coalesced_ = 0;
  std::atomic<bool> receiving_{false};
  std::atomic<uint64_t> oversized_discarded_{0};
  std::atomic<uint64_t> coalesced_reads_{0};
};

}  // namespace zor::net
