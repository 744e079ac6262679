#include "net/send_queue.h"

#include <utility>
#include <vector>

namespace zor::net {

rt::Task<void> run_send_queue_worker(DatagramSender sender, std::shared_ptr<SendQueue> queue,
                                     rt::Notify wake, std::shared_ptr<SendQueueStats> stats,
                                     Duration deadline) {
  for (;;) {
    std::optional<QueuedDatagram> entry;
    bool finished = false;
    {
      std::lock_guard<std::mutex> lk(queue->lock);
      if (!queue->entries.empty()) {
        entry.emplace(std::move(queue->entries.front()));
        queue->entries.pop_front();
        queue->busy = true;
      } else {
        finished = queue->closed;
      }
    }
    if (finished) break;
    if (!entry) {
      // A signal given while the worker was sending is stored, so this wait
      // returns at once and the queue is looked at again.
      co_await wake.notified();
      continue;
    }

    auto r = co_await sender.send_datagram(entry->destination, entry->payload, deadline);
    {
      std::lock_guard<std::mutex> lk(queue->lock);
      queue->busy = false;
    }
    if (r) {
      entry->credit.disarm();
      stats->sent.fetch_add(1, std::memory_order_relaxed);
    } else {
      stats->failed.fetch_add(1, std::memory_order_relaxed);
    }
    // Releases the payload; an armed guard returns its credit.
    entry.reset();
  }
  stats->worker_exited.store(true, std::memory_order_release);
}

SendQueueSlot::SendQueueSlot(DatagramSender sender, boost::asio::any_io_executor ex, Duration deadline)
    : sender_(std::move(sender)), ex_(std::move(ex)), deadline_(deadline) {}

SendQueueSlot::~SendQueueSlot() { retire(); }

void SendQueueSlot::enqueue_datagram(StreamCreditGuard credit, Bytes payload, PeerAddr dest) {
  std::shared_ptr<SendQueue> queue;
  std::optional<rt::Notify> wake;
  std::shared_ptr<SendQueueStats> stats;
  {
    std::lock_guard<std::mutex> lk(slot_lock_);
    if (retired_) return;  // guard and payload released on return
    if (!running_) {
      Running r;
      r.queue = std::make_shared<SendQueue>();
      r.stats = std::make_shared<SendQueueStats>();
      r.worker = rt::spawn(ex_, run_send_queue_worker(sender_, r.queue, r.wake, r.stats, deadline_));
      running_.emplace(std::move(r));
    }
    queue = running_->queue;
    wake = running_->wake;
    stats = running_->stats;
  }

  std::optional<QueuedDatagram> evicted;  // released after the lock
  {
    std::lock_guard<std::mutex> lk(queue->lock);
    if (queue->closed) {
      stats->rejected.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queue->entries.push_back(QueuedDatagram{std::move(credit), std::move(payload), std::move(dest)});
    if (queue->entries.size() > SEND_QUEUE_CAPACITY) {
      evicted.emplace(std::move(queue->entries.front()));
      queue->entries.pop_front();
      stats->dropped_oldest.fetch_add(1, std::memory_order_relaxed);
    }
  }
  wake->notify_one();
}

void SendQueueSlot::close() {
  std::shared_ptr<SendQueue> queue;
  std::optional<rt::Notify> wake;
  {
    std::lock_guard<std::mutex> lk(slot_lock_);
    if (!running_) return;
    queue = running_->queue;
    wake = running_->wake;
  }
  {
    std::lock_guard<std::mutex> lk(queue->lock);
    queue->closed = true;
  }
  wake->notify_one();
}

void SendQueueSlot::retire() {
  std::optional<Running> running;
  {
    std::lock_guard<std::mutex> lk(slot_lock_);
    retired_ = true;
    running = std::exchange(running_, std::nullopt);
  }
  if (!running) return;
  {
    std::lock_guard<std::mutex> lk(running->queue->lock);
    running->queue->closed = true;
  }
  running->wake.notify_one();
  running->worker.abort();

  std::deque<QueuedDatagram> taken;  // dropped after the lock: credits go back
  {
    std::lock_guard<std::mutex> lk(running->queue->lock);
    taken.swap(running->queue->entries);
    const uint64_t in_flight = running->queue->busy ? 1 : 0;
    running->queue->busy = false;
    running->stats->abandoned.fetch_add(taken.size() + in_flight, std::memory_order_relaxed);
  }
  // The handle is kept so worker_finished() still answers.
  std::lock_guard<std::mutex> lk(slot_lock_);
  retired_worker_ = std::move(running->worker);
  retired_stats_ = running->stats;
}

std::shared_ptr<SendQueueStats> SendQueueSlot::stats() const {
  std::lock_guard<std::mutex> lk(slot_lock_);
  if (running_) return running_->stats;
  return retired_stats_;
}

std::shared_ptr<SendQueue> SendQueueSlot::queue() const {
  std::lock_guard<std::mutex> lk(slot_lock_);
  return running_ ? running_->queue : nullptr;
}

bool SendQueueSlot::worker_finished() const {
  std::lock_guard<std::mutex> lk(slot_lock_);
  if (running_) return running_->worker.is_finished();
  return retired_worker_.is_finished();
}

}  // namespace zor::net
