#include "net/fair_scheduler.h"

#include <thread>

namespace zor::net {

FairScheduler::FairScheduler(uint64_t quantum, size_t capacity)
    : priority_lane_(capacity == 0 ? 1 : capacity),
      streams_(ShardedMap<int, int>::shards_for_this_machine()),
      stream_list_(std::make_shared<const StreamList>()),
      quantum_(quantum),
      stream_capacity_(capacity == 0 ? 1 : capacity) {}

bool FairScheduler::enqueue(ScheduledPacket packet) {
  bool pushed;
  if (packet.priority) {
    pushed = priority_lane_.try_push(std::move(packet));
  } else {
    bool created = false;
    // The handle keeps the queue out of the sweep's reach while we push.
    std::shared_ptr<StreamQueue> q = streams_.entry(packet.stream_id, [&](auto& e) {
      return e.or_insert_with([&] {
        created = true;
        return std::make_shared<StreamQueue>(stream_capacity_, 1);
      });
    });
    if (created) rebuild_stream_list();
    pushed = q->queue.try_push(std::move(packet));
  }
  if (!pushed) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;  // the packet (and its payload) is released here
  }
  enqueued_.fetch_add(1, std::memory_order_relaxed);
  pending_.fetch_add(1, std::memory_order_acq_rel);
  work_signal_.notify_one();
  return true;
}

void FairScheduler::register_stream(uint64_t stream_id, uint8_t fairness_weight) {
  const uint64_t w = fairness_weight == 0 ? 1 : fairness_weight;
  bool created = false;
  streams_.entry(stream_id, [&](auto& e) {
    if (e.occupied()) {
      e.get()->weight.store(w, std::memory_order_relaxed);
    } else {
      e.insert(std::make_shared<StreamQueue>(stream_capacity_, w));
      created = true;
    }
  });
  if (created) rebuild_stream_list();
}

void FairScheduler::rebuild_stream_list() {
  uint64_t v = list_version_.fetch_add(1, std::memory_order_acq_rel) + 1;
  for (;;) {
    auto list = std::make_shared<StreamList>();
    streams_.for_each([&](const uint64_t& id, const std::shared_ptr<StreamQueue>&) { list->push_back(id); });
    stream_list_.store(std::move(list));
    // Another rebuild started meanwhile: its list may have been replaced by
    // ours, which could miss its stream, so collect again.
    const uint64_t now = list_version_.load(std::memory_order_acquire);
    if (now == v) return;
    v = now;
  }
}

void FairScheduler::sweep_idle_streams() {
  bool removed = false;
  streams_.retain([&](const uint64_t&, std::shared_ptr<StreamQueue>& q) {
    const bool idle = q->queue.empty() && q.use_count() == 1;
    removed |= idle;
    return !idle;
  });
  if (removed) rebuild_stream_list();
}

std::shared_ptr<StreamQueue> FairScheduler::find(uint64_t id) const {
  auto found = streams_.get(id);
  return found ? *found : nullptr;
}

uint64_t FairScheduler::quota(const StreamQueue& q) const noexcept {
  const uint64_t w = q.weight.load(std::memory_order_relaxed);
  uint64_t out;
  if (__builtin_mul_overflow(quantum_, w, &out)) return UINT64_MAX;
  return out;
}

ScheduledPacket FairScheduler::take(StreamQueue& q, ScheduledPacket p) {
  q.sent_in_round.fetch_add(1, std::memory_order_relaxed);
  pending_.fetch_sub(1, std::memory_order_acq_rel);
  rr_cursor_.fetch_add(1, std::memory_order_relaxed);
  return p;
}

std::optional<ScheduledPacket> FairScheduler::dequeue() {
  const uint64_t c = dequeue_calls_.fetch_add(1, std::memory_order_relaxed);
  if ((c & (STREAM_SWEEP_EVERY - 1)) == STREAM_SWEEP_EVERY - 1) sweep_idle_streams();

  if (auto p = priority_lane_.try_pop()) {
    pending_.fetch_sub(1, std::memory_order_acq_rel);
    return p;
  }

  auto list = stream_list_.load();
  const size_t n = list->size();
  if (n == 0) return std::nullopt;
  const size_t start = rr_cursor_.load(std::memory_order_relaxed) % n;
  for (size_t i = 0; i < n; ++i) {
    auto q = find((*list)[(start + i) % n]);
    if (!q) continue;
    if (q->sent_in_round.load(std::memory_order_relaxed) >= quota(*q) || q->queue.empty()) continue;
    if (auto p = q->queue.try_pop()) return take(*q, std::move(*p));
  }

  // Round reset: no stream was eligible.
  auto fresh = stream_list_.load();
  bool any = false;
  for (uint64_t id : *fresh) {
    if (auto q = find(id)) {
      q->sent_in_round.store(0, std::memory_order_relaxed);
      any |= !q->queue.empty();
    }
  }
  if (!any || fresh->empty()) return std::nullopt;
  const size_t m = fresh->size();
  const size_t start2 = rr_cursor_.load(std::memory_order_relaxed) % m;
  for (size_t i = 0; i < m; ++i) {
    auto q = find((*fresh)[(start2 + i) % m]);
    if (!q) continue;
    if (auto p = q->queue.try_pop()) return take(*q, std::move(*p));
  }
  return std::nullopt;
}

std::optional<uint64_t> FairScheduler::stream_weight(uint64_t stream_id) const {
  auto q = find(stream_id);
  if (!q) return std::nullopt;
  return q->weight.load(std::memory_order_relaxed);
}

std::vector<uint64_t> FairScheduler::stream_list() const { return *stream_list_.load(); }

}  // namespace zor::net
