// PooledSender: the node's queue of finished datagrams (net::SendQueueSlot:
// 128 entries, oldest dropped beyond that, one worker sending in order)
// with the node's own closed mark.
//
// Before shutdown, enqueue_datagram hands the datagram to the queue (which
// is created, with its worker, on the first call). Shutdown calls
// close_and_drop once: from then on nothing is queued (each offer is
// counted in refused_after_close and its credit given back), the worker is
// stopped, and every datagram still queued, plus the one a send was in
// flight for, is dropped unsent and counted in dropped().
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/bytes.h"
#include "base/duration.h"
#include "net/datagram_sender.h"
#include "net/peer_addr.h"
#include "net/send_queue.h"

namespace zor::mesh {

class PooledSender {
 public:
  PooledSender(net::DatagramSender sender, boost::asio::any_io_executor ex,
               Duration deadline = net::DATAGRAM_DEADLINE);
  PooledSender(const PooledSender&) = delete;
  PooledSender& operator=(const PooledSender&) = delete;

  // Never waits. The guard is disarmed once the datagram was sent, and gives
  // its credit back otherwise.
  void enqueue_datagram(Bytes payload, net::PeerAddr dest, net::StreamCreditGuard credit);

  // The shutdown step (see the top of this file). Returns the number dropped
  // by this call; a second call drops nothing.
  uint64_t close_and_drop();

  bool closed() const;
  // Queued datagrams dropped unsent at shutdown.
  uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
  // Datagrams offered after the close.
  uint64_t refused_after_close() const noexcept { return refused_.load(std::memory_order_relaxed); }
  // The queue's own counters (null before the first datagram).
  std::shared_ptr<net::SendQueueStats> stats() const { return slot_.stats(); }
  bool worker_finished() const { return slot_.worker_finished(); }

 private:
  mutable std::mutex lock_;
  bool closed_ = false;  // guarded by lock_
  net::SendQueueSlot slot_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> refused_{0};
};

}  // namespace zor::mesh
