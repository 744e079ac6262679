// The node's send queue: finished datagrams handed over by any task and
// sent, in order and one at a time, by one worker task through the node's
// DatagramSender under the datagram deadline.
//
// Shapes:
//   SendQueue       entries (oldest first; at most SEND_QUEUE_CAPACITY stay
//                   queued, the enqueuing side drops the oldest beyond that),
//                   `closed` (nothing new accepted; the worker ends once the
//                   queue is empty) and `busy` (the worker holds an entry
//                   whose send has not finished), all under one lock that is
//                   held only to move one entry or flip a flag.
//   QueuedDatagram  the credit its stream spent on it, the payload, the
//                   destination.
//   SendQueueSlot   the node's slot: nothing until the first enqueue, which
//                   creates the queue, its wake signal, the statistics and
//                   the worker; retire() is the node's teardown.
//
// Credits: a datagram that was sent keeps its credit and sequence number
// spent (its guard is disarmed); one that failed, was dropped as oldest,
// refused or abandoned gives them back to its stream (see StreamCreditGuard).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/bytes.h"
#include "base/duration.h"
#include "net/datagram_sender.h"
#include "net/peer_addr.h"
#include "net/peer_session.h"
#include "rt/join.h"
#include "rt/sync.h"
#include "rt/task.h"

namespace zor::net {

inline constexpr size_t SEND_QUEUE_CAPACITY = 128;

struct QueuedDatagram {
  StreamCreditGuard credit;
  Bytes payload;
  PeerAddr destination;
};

struct SendQueue {
  std::mutex lock;
  std::deque<QueuedDatagram> entries;  // guarded by lock
  bool closed = false;                 // guarded by lock
  bool busy = false;                   // guarded by lock
};

struct SendQueueStats {
  std::atomic<uint64_t> dropped_oldest{0};  // enqueuing side: beyond capacity
  std::atomic<uint64_t> sent{0};            // worker
  std::atomic<uint64_t> failed{0};          // worker: send failed or passed the deadline
  std::atomic<uint64_t> rejected{0};        // enqueuing side: queue closed
  std::atomic<uint64_t> abandoned{0};       // teardown: still queued, plus the one in flight
  std::atomic<bool> worker_exited{false};   // set when the worker ends by its own rule
};

// The worker loop: takes the oldest entry, sends it with `sender.send_to`
// under `deadline`, books the outcome, and waits on `wake` when the queue is
// empty (a notify_one given meanwhile is stored as a permit, so none is
// lost); ends once the queue is closed and empty. Send errors never end it.
rt::Task<void> run_send_queue_worker(DatagramSender sender, std::shared_ptr<SendQueue> queue,
                                     rt::Notify wake, std::shared_ptr<SendQueueStats> stats,
                                     Duration deadline);

class SendQueueSlot {
 public:
  // The worker, once started, runs on `ex` with its own copy of `sender`.
  SendQueueSlot(DatagramSender sender, boost::asio::any_io_executor ex, Duration deadline = DATAGRAM_DEADLINE);
  // Retires the slot (see retire()).
  ~SendQueueSlot();
  SendQueueSlot(const SendQueueSlot&) = delete;
  SendQueueSlot& operator=(const SendQueueSlot&) = delete;

  // Never waits. On a retired slot the guard and payload are released
  // without counting; on a closed queue the entry is refused (`rejected`);
  // otherwise it goes to the back, the oldest is dropped when more than
  // SEND_QUEUE_CAPACITY are queued, and the worker is woken.
  void enqueue_datagram(StreamCreditGuard credit, Bytes payload, PeerAddr dest);

  // Closes the queue without stopping the worker: it sends what is queued
  // and then ends.
  void close();

  // The node's teardown: marks the slot retired, closes the queue, wakes and
  // cancels the worker, then drops every entry still queued (credits
  // returned) and adds their number, plus one if a send was in flight, to
  // `abandoned`. Idempotent.
  void retire();

  // Null before the first enqueue.
  std::shared_ptr<SendQueueStats> stats() const;
  std::shared_ptr<SendQueue> queue() const;
  // The worker has ended (false before it started).
  bool worker_finished() const;

 private:
  struct Running {
    std::shared_ptr<SendQueue> queue;
    rt::Notify wake;
    std::shared_ptr<SendQueueStats> stats;
    rt::JoinHandle<void> worker;
  };

  mutable std::mutex slot_lock_;
  bool retired_ = false;             // guarded by slot_lock_
  std::optional<Running> running_;   // guarded by slot_lock_
  // After retire(): the cancelled worker and the statistics, for observers.
  rt::JoinHandle<void> retired_worker_;             // guarded by slot_lock_
  std::shared_ptr<SendQueueStats> retired_stats_;   // guarded by slot_lock_
  DatagramSender sender_;
  boost::asio::any_io_executor ex_;
  Duration deadline_;
};

}  // namespace zor::net
