#include "mesh/streams/stream_control.h"

#include "net/peer_session.h"

namespace zor::mesh::streams {

void PendingStreamAcks::record(uint64_t session_id, uint64_t stream_id, PendingStreamAck ack, AckWake wake) {
  {
    std::lock_guard<std::mutex> lk(lock_);
    entries_.insert_or_assign(Key{session_id, stream_id}, std::move(ack));
  }
  // A receive loop's records leave their wake to the batch's end: what the
  // batch delivered (a request a handler answers on the receive path, a
  // reply whose caller is woken) goes first, and the flush loop is woken
  // once for the batch.
  if (wake == AckWake::AtBatchEnd) {
    wake_deferred_.store(true, std::memory_order_release);
  } else {
    this->wake();
  }
}

void PendingStreamAcks::end_receive_batch() {
  // A relaxed load first: a batch that recorded nothing pays no write.
  if (wake_deferred_.load(std::memory_order_relaxed) && wake_deferred_.exchange(false, std::memory_order_acq_rel)) {
    wake();
  }
}

void PendingStreamAcks::wake() {
  // acq_rel: the record before this exchange is seen by the flush loop
  // whose exchange in take_all reads (or follows) it.
  if (kick_given_.exchange(true, std::memory_order_acq_rel)) return;
  wakes_given_.fetch_add(1, std::memory_order_relaxed);
  kick.notify_one();
}

std::map<PendingStreamAcks::Key, PendingStreamAck> PendingStreamAcks::take_all() {
  kick_given_.exchange(false, std::memory_order_acq_rel);
  std::lock_guard<std::mutex> lk(lock_);
  return std::exchange(entries_, {});
}

size_t PendingStreamAcks::size() const {
  std::lock_guard<std::mutex> lk(lock_);
  return entries_.size();
}

void AckRangeSupport::set_lookup(Lookup lookup) {
  auto shared = std::make_shared<const Lookup>(std::move(lookup));
  std::lock_guard<std::mutex> lk(lookup_lock_);
  lookup_ = std::move(shared);
}

bool AckRangeSupport::supports(uint64_t peer_node_id, uint64_t now_ns) {
  if (auto cached = cache_.get(peer_node_id)) {
    // Whole seconds: 4.9 s reuses the answer, 5.0 s asks again; an entry
    // dated after now is reused.
    if (now_ns < cached->checked_at_ns || (now_ns - cached->checked_at_ns) / 1'000'000'000 < 5) {
      return cached->supported;
    }
  }
  std::shared_ptr<const Lookup> lookup;
  {
    std::lock_guard<std::mutex> lk(lookup_lock_);
    lookup = lookup_;
  }
  const bool answer = lookup && *lookup && (*lookup)(peer_node_id);
  cache_.insert(peer_node_id, Entry{answer, now_ns});
  return answer;
}

}  // namespace zor::mesh::streams
