#include "mesh/streams/stream_inbox.h"

#include <algorithm>

namespace zor::mesh::streams {

void StreamInbox::on_stream_data(StreamData data) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lk(lock_);
    bytes_ += data.payload.size();
    queue_.push_back(std::move(data));
    // Only a receiver asleep on an empty queue needs a wake, and only one:
    // it clears the mark when it runs again, and while it runs it finds
    // what arrives meanwhile without being told.
    wake = receiver_asleep_ && !wake_given_;
    wake_given_ = wake_given_ || wake;
  }
  if (wake) ready_.notify_one();
}

bool StreamInbox::has_room(size_t events, uint64_t bytes, bool reliable) const {
  std::lock_guard<std::mutex> lk(lock_);
  // An empty inbox takes any one packet, so a packet larger than the
  // capacity is never refused for good.
  if (queue_.empty() || queue_.size() + events <= capacity_) return true;
  return reliable && bytes <= kReliableBacklogBytes && bytes_ <= kReliableBacklogBytes - bytes;
}

StreamData StreamInbox::pop_front_locked() {
  StreamData d = std::move(queue_.front());
  queue_.pop_front();
  bytes_ -= std::min<uint64_t>(bytes_, d.payload.size());
  return d;
}

uint64_t StreamInbox::pending() const {
  std::lock_guard<std::mutex> lk(lock_);
  return queue_.size();
}

std::optional<StreamData> StreamInbox::recv(uint64_t secs, uint32_t nanos) {
  if (closed()) return std::nullopt;
  std::lock_guard<std::mutex> receiver(receiver_lock_);
  using clock = std::chrono::steady_clock;
  // The deadline: seconds, then nanoseconds with their carry; beyond the
  // clock's range there is none.
  std::optional<clock::time_point> deadline;
  {
    const uint64_t carry = nanos / 1'000'000'000;
    const uint64_t rest = nanos % 1'000'000'000;
    const uint64_t max_secs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock::time_point::max() - clock::now()).count());
    if (secs < max_secs && carry <= max_secs - secs - 1) {
      deadline = clock::now() + std::chrono::seconds(secs + carry) + std::chrono::nanoseconds(rest);
    }
  }
  std::unique_lock<std::mutex> lk(lock_);
  const auto ready = [&] { return !queue_.empty() || senders_gone_; };
  receiver_asleep_ = true;
  if (deadline) {
    ready_.wait_until(lk, *deadline, ready);
  } else {
    ready_.wait(lk, ready);
  }
  receiver_asleep_ = false;
  wake_given_ = false;
  if (queue_.empty()) return std::nullopt;
  StreamData d = pop_front_locked();
  lk.unlock();
  // Taken by the application: the credit goes back to the sender.
  d.credit.reset();
  return d;
}

std::optional<StreamData> StreamInbox::try_recv() {
  std::lock_guard<std::mutex> receiver(receiver_lock_);
  std::unique_lock<std::mutex> lk(lock_);
  if (queue_.empty()) return std::nullopt;
  StreamData d = pop_front_locked();
  lk.unlock();
  d.credit.reset();
  return d;
}

void StreamInbox::close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  std::shared_ptr<HandlerTable> table;
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lk(registration_lock_);
    table = table_.lock();
    id = stream_id_;
    table_.reset();
  }
  detach_senders();
  if (!table) return;
  // Pointer identity is the registration: a later inbox of the same id is a
  // different object and keeps its entry.
  table->remove_if(id, [this](const std::shared_ptr<StreamHandler>& h) { return h.get() == this; });
}

void StreamInbox::bind_registration(std::weak_ptr<HandlerTable> table, uint64_t stream_id) {
  std::lock_guard<std::mutex> lk(registration_lock_);
  table_ = std::move(table);
  stream_id_ = stream_id;
}

void StreamInbox::detach_senders() {
  {
    std::lock_guard<std::mutex> lk(lock_);
    senders_gone_ = true;
  }
  ready_.notify_all();
}

}  // namespace zor::mesh::streams
