#include "mesh/send/pooled_sender.h"

namespace zor::mesh {

PooledSender::PooledSender(net::DatagramSender sender, boost::asio::any_io_executor ex, Duration deadline)
    : slot_(std::move(sender), std::move(ex), deadline) {}

void PooledSender::enqueue_datagram(Bytes payload, net::PeerAddr dest, net::StreamCreditGuard credit) {
  {
    std::lock_guard lk(lock_);
    if (!closed_) {
      // Under the lock, so a close that follows finds this entry queued and
      // counts it.
      slot_.enqueue_datagram(std::move(credit), std::move(payload), std::move(dest));
      return;
    }
  }
  refused_.fetch_add(1, std::memory_order_relaxed);
  credit.release();
}

uint64_t PooledSender::close_and_drop() {
  {
    std::lock_guard lk(lock_);
    if (closed_) return 0;
    closed_ = true;
  }
  const std::shared_ptr<net::SendQueueStats> stats = slot_.stats();
  const uint64_t before = stats ? stats->abandoned.load(std::memory_order_relaxed) : 0;
  slot_.retire();
  const uint64_t after = stats ? stats->abandoned.load(std::memory_order_relaxed) : 0;
  const uint64_t n = after - before;
  if (n != 0) dropped_.fetch_add(n, std::memory_order_relaxed);
  return n;
}

bool PooledSender::closed() const {
  std::lock_guard lk(lock_);
  return closed_;
}

}  // namespace zor::mesh
