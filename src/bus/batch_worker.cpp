#include "bus/batch_worker.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/endian.h"
#include "base/hash.h"
#include "rt/time.h"

namespace zor::bus {

namespace {

constexpr auto kAdjustEvery = std::chrono::milliseconds(10);
// A batch aims at the events of about 5 ms: rate / 200.
constexpr double kTargetDivisor = 200.0;
// The largest event storage (in events) kept for reuse after a batch was
// released; larger batches' storage is freed with them, so one unusually
// large batch does not pin its memory for the worker's life.
constexpr size_t kMaxSpareEvents = 16384;
// A drainer whose ring just ran empty looks again after this long before
// it parks.
constexpr auto kDrainerIdle = std::chrono::milliseconds(1);

uint64_t sat_mul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

// t + d, saturating at the clock's largest instant (d is never negative).
Instant add_sat(Instant t, std::chrono::nanoseconds d) {
  if (d > Instant::max() - t) return Instant::max();
  return t + std::chrono::duration_cast<Instant::duration>(d);
}

}  // namespace

// ---- AdaptiveBatcher -----------------------------------------------------

AdaptiveBatcher::AdaptiveBatcher(uint64_t min_size, uint64_t max_size, Duration velocity_window, Instant start)
    : current_(min_size),
      last_adjustment_(start),
      min_size_(min_size),
      max_size_(max_size),
      window_(velocity_window.to_chrono()) {}

void AdaptiveBatcher::add(uint64_t n) noexcept { total_ = saturating_add(total_, n); }

uint64_t AdaptiveBatcher::target() const {
  if (history_.size() < 2) return min_size_;
  const Sample& oldest = history_.front();
  const Sample& newest = history_.back();
  const auto span = newest.at - oldest.at;
  if (span <= Instant::duration::zero()) return min_size_;
  const uint64_t grown = newest.total > oldest.total ? newest.total - oldest.total : 0;
  const double secs = std::chrono::duration<double>(span).count();
  const double rate = static_cast<double>(grown) / secs;
  if (!(rate > 0.0)) return min_size_;
  double t = rate / kTargetDivisor;
  constexpr double kTwoTo64 = 18446744073709551616.0;
  t = std::min(t, kTwoTo64);
  const uint64_t as_int = t >= kTwoTo64 ? UINT64_MAX : t <= 0.0 ? 0 : static_cast<uint64_t>(t);
  return std::clamp(as_int, min_size_, max_size_);
}

void AdaptiveBatcher::step(Instant now) {
  history_.push_back(Sample{now, total_});
  // cutoff = now - window; when that would fall before the clock's origin,
  // nothing is old enough to drop.
  if (now.time_since_epoch() >= window_) {
    const Instant cutoff = now - window_;
    while (!history_.empty() && history_.front().at < cutoff) history_.pop_front();
  }
  while (history_.size() > kMaxHistory) history_.pop_front();

  if (now - last_adjustment_ > kAdjustEvery) {
    const uint64_t t = target();
    const uint64_t smoothed = saturating_add(sat_mul(current_, 3), t) / 4;
    current_ = std::clamp(smoothed, min_size_, max_size_);
    last_adjustment_ = now;
  }
}

// ---- retry backoff -------------------------------------------------------

Duration retry_backoff(uint16_t shard_id, uint32_t attempt) {
  const uint64_t base = uint64_t{100} << std::min<uint32_t>(attempt, 5);
  std::array<uint8_t, 6> key{};
  store_le(key.data(), shard_id);
  store_le(key.data() + 2, attempt);
  const uint64_t h = siphash13_zero_key(key);
  const uint32_t half = static_cast<uint32_t>(base / 2);
  const uint64_t jitter = h % half;
  const uint64_t delay = std::max<uint64_t>(base - base / 4 + jitter, 1);
  return Duration::from_millis(delay);
}

// ---- BatchCollector ------------------------------------------------------

BatchCollector::BatchCollector(const BatchConfig& config, uint16_t shard_id, uint64_t producer_nonce,
                               std::shared_ptr<std::atomic<uint64_t>> sequence, Instant start)
    : config_(config),
      spares_(std::make_shared<SpareBuffers>()),
      max_delay_(config.max_delay.to_chrono()),
      batcher_(config.min_size, config.max_size, config.velocity_window, start),
      sequence_(std::move(sequence)),
      producer_nonce_(producer_nonce == 0 ? 1 : producer_nonce),
      shard_id_(shard_id) {}

// No room is reserved ahead: the first chunk of a batch becomes its storage
// (or fills a recycled one), so memory follows what is actually pending.
std::vector<BufferedEvent> BatchCollector::fresh_buffer() const {
  std::lock_guard lock(spares_->mu);
  return std::exchange(spares_->spare, {});
}

bool BatchCollector::add_chunk(Chunk chunk, Instant now) {
  if (chunk.empty()) return due(now);
  if (pending_.empty()) batch_start_ = now;
  batcher_.add(chunk.size());
  uint64_t threshold = config_.max_size;
  if (config_.adaptive) {
    batcher_.step(now);
    threshold = batcher_.current_batch_size();
  }
  // A new batch fills the storage a released one left, if any.
  if (pending_.empty() && pending_.capacity() == 0) pending_ = fresh_buffer();
  if (pending_.empty() && pending_.capacity() < chunk.size()) {
    pending_ = std::move(chunk);
  } else {
    pending_.insert(pending_.end(), std::make_move_iterator(chunk.begin()), std::make_move_iterator(chunk.end()));
  }
  return pending_.size() >= threshold || due(now);
}

bool BatchCollector::due(Instant now) const {
  return !pending_.empty() && batch_start_ && now - *batch_start_ >= max_delay_;
}

Instant BatchCollector::wake_at(Instant now) const {
  if (batch_start_) return std::max(add_sat(*batch_start_, max_delay_), now);
  return add_sat(now, max_delay_);
}

std::shared_ptr<const Batch> BatchCollector::close() {
  // The deleter runs where the last holder (worker or adapter) lets go; it
  // destroys the events there, as before, and keeps their storage for a
  // later batch when it is larger than the spare one and not oversized.
  auto deleter = [spares = spares_](Batch* b) {
    std::vector<BufferedEvent> events = std::move(b->events);
    delete b;
    events.clear();
    if (events.capacity() == 0 || events.capacity() > kMaxSpareEvents) return;
    std::lock_guard lock(spares->mu);
    if (spares->spare.capacity() < events.capacity()) spares->spare = std::move(events);
  };
  std::shared_ptr<Batch> batch(new Batch, std::move(deleter));
  batch->events = std::exchange(pending_, {});
  batch_start_.reset();
  batch->sequence_start = next_sequence_;
  next_sequence_ = saturating_add(next_sequence_, batch->events.size());
  if (sequence_) sequence_->store(next_sequence_, std::memory_order_release);
  batch->producer_nonce = producer_nonce_;
  batch->shard_id = shard_id_;
  return batch;
}

// ---- delivery -------------------------------------------------------------

namespace {

// One on_batch under the timeout. Failure kinds: nullopt = no answer in time.
rt::Task<std::optional<AdapterResult>> attempt(const std::shared_ptr<Adapter>& adapter,
                                               std::shared_ptr<const Batch> batch, Duration limit) {
  try {
    auto r = co_await rt::timeout(limit, adapter->on_batch(std::move(batch)));
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;  // this task is being cancelled
    co_return AdapterResult(Err(AdapterError::fatal(e.what())));
  } catch (const std::exception& e) {
    // An adapter must not throw; if one does, the batch fails like a Fatal
    // error instead of ending the worker.
    co_return AdapterResult(Err(AdapterError::fatal(e.what())));
  }
}

}  // namespace

namespace {

Delivery delivery_of(const std::optional<AdapterResult>& r, size_t batch_len, Duration limit) {
  if (!r) return {false, 0, AdapterError::transient("the adapter did not answer within " + limit.debug())};
  if (*r) return {true, 0, std::nullopt};
  const uint64_t refused = r->error().refused_events;
  if (refused == 0 || refused > batch_len) return {false, 0, r->error()};
  return {true, refused, r->error()};
}

}  // namespace

rt::Task<Delivery> deliver_batch(std::shared_ptr<Adapter> adapter, std::shared_ptr<const Batch> batch,
                                 Duration attempt_timeout, uint32_t max_retries) {
  const size_t len = batch->events.size();
  uint32_t left = max_retries;
  uint32_t a = 0;
  while (left > 0) {
    auto r = co_await attempt(adapter, batch, attempt_timeout);
    if (r && (*r || !r->error().retryable())) co_return delivery_of(r, len, attempt_timeout);
    co_await rt::sleep(retry_backoff(batch->shard_id, a));
    --left;
    ++a;
  }
  auto last = co_await attempt(adapter, std::move(batch), attempt_timeout);
  co_return delivery_of(last, len, attempt_timeout);
}

// ---- ShardDrainer ----------------------------------------------------------

rt::Task<void> run_shard_drainer(ShardDrainerParams p) {
  // Pops up to `max` events of the shard into `chunk`, leaving `wake` for a
  // producer when there are none; 0 also when the shard is no longer in the
  // table (reported through `found`).
  auto pop = [&p](Chunk& chunk, size_t max, bool& found, const std::shared_ptr<rt::Notify>& wake) -> size_t {
    auto table = p.shards->table();
    auto pos = p.shards->position_in(*table, p.shard_id);
    found = pos.has_value();
    if (!found) return 0;
    return table->shards[*pos]->pop_or_park(chunk, max, wake);
  };

  const auto wake = std::make_shared<rt::Notify>();
  const std::shared_ptr<rt::Notify> no_wake;
  // No room is reserved ahead of a look that follows a park: pop_batch then
  // reserves what it moves, so an idle shard holds no chunk memory.
  Chunk chunk;
  // Whether the last look found events: an empty look right after a busy one
  // waits 1 ms (more are likely on their way, and a chunk is better than an
  // event), a second one parks.
  bool busy = false;
  while (!p.stop.is_cancelled()) {
    bool found = false;
    // While events flow, a chunk's room is reserved before the shard lock is
    // taken, so producers do not wait on an allocation made under it.
    if (busy && chunk.capacity() == 0) chunk.reserve(kChunkEvents);
    const size_t n = pop(chunk, kChunkEvents, found, busy ? no_wake : wake);
    if (!found) co_return;
    if (n == 0) {
      if (busy) {
        busy = false;
        co_await rt::sleep(kDrainerIdle);
        continue;
      }
      // Parked. Whoever cancels `stop` then wakes the parked drainers; the
      // look below comes after the wake-up was left under the shard lock, so
      // a cancel that found no wake-up to take is seen here.
      if (p.stop.is_cancelled()) break;
      chunk = Chunk();  // a parked drainer holds no chunk memory
      p.stats->drainer_parks.add(1);
      co_await wake->notified();
      p.stats->drainer_wakeups.add(1);
      continue;
    }
    busy = true;
    if (!co_await p.chunks.send(std::exchange(chunk, Chunk()))) co_return;  // worker gone: events released
    // A chunk short of full emptied the ring: looking again at once would
    // hand off the few events a producer added meanwhile, one small chunk
    // (and one worker wake-up) per look. The next look is 1 ms later, so
    // each hand-off carries what arrived over that time.
    if (n < kChunkEvents && !p.stop.is_cancelled()) co_await rt::sleep(kDrainerIdle);
  }

  // Final phase: producers are done; empty the shard.
  chunk = Chunk();
  bool one_empty_pass = false;
  for (;;) {
    bool found = false;
    if (pop(chunk, kFinalChunkEvents, found, no_wake) > 0) {
      one_empty_pass = false;
      if (!co_await p.chunks.send(std::exchange(chunk, Chunk()))) co_return;
      continue;
    }
    if (one_empty_pass) co_return;
    one_empty_pass = true;
    co_await rt::yield_now();
  }
}

// ---- BatchWorker -----------------------------------------------------------

rt::Task<void> run_batch_worker(BatchWorkerParams p) {
  using Clock = std::chrono::steady_clock;
  std::shared_ptr<ShardStats> shard_stats;
  {
    auto table = p.shards->table();
    if (auto pos = p.shards->position_in(*table, p.shard_id)) shard_stats = table->stats[*pos];
  }
  BatchCollector collector(p.batch, p.shard_id, p.producer_nonce, p.sequence, Clock::now());

  auto deliver = [&](std::shared_ptr<const Batch> batch) -> rt::Task<void> {
    const uint64_t len = batch->events.size();
    const Delivery d = co_await deliver_batch(p.adapter, std::move(batch), p.adapter_timeout, p.max_retries);
    if (!d.delivered) {
      // The batch failed for good: its events are lost, and counted so. The
      // loss is recorded before it is counted as settled, so a flush that
      // sees it settled also finds it to report.
      p.stats->losses.record(len, std::move(*d.error));
      p.stats->events_dropped.add(len);
      p.stats->events_failed.value.fetch_add(len, std::memory_order_release);
      co_return;
    }
    p.stats->batches_dispatched.add(1);
    // Events the adapter refused as never deliverable are lost like those
    // of a failed batch; the rest of the batch was delivered.
    if (d.refused > 0) p.stats->losses.record(d.refused, std::move(*d.error));
    p.stats->events_dispatched.add(len - d.refused);
    p.stats->events_dropped.add(d.refused);
    p.stats->events_failed.value.fetch_add(d.refused, std::memory_order_release);
    if (shard_stats) shard_stats->batches_dispatched.fetch_add(1, std::memory_order_relaxed);
  };

  for (;;) {
    // The channel is looked at first: a waiting chunk is taken even when the
    // wake-up time has already passed.
    std::optional<Chunk> chunk;
    bool closed = false;
    if (auto ready = p.chunks.try_recv()) {
      chunk = std::move(*ready);
    } else if (ready.error().kind == rt::mpsc::TryRecvError::Kind::Disconnected) {
      closed = true;
    } else if (collector.empty()) {
      // Nothing pending, so nothing is due: wait for input without a timer.
      auto got = co_await p.chunks.recv();
      if (got) {
        chunk = std::move(*got);
      } else {
        closed = true;
      }
    } else {
      const auto now = Clock::now();
      auto got = co_await rt::timeout(collector.wake_at(now) - now, p.chunks.recv());
      if (got) {
        if (*got) {
          chunk = std::move(**got);
        } else {
          closed = true;
        }
      }
    }

    if (closed) {
      if (!collector.empty()) co_await deliver(collector.close());
      co_return;
    }
    const bool ready = chunk ? collector.add_chunk(std::move(*chunk), Clock::now()) : collector.due(Clock::now());
    if (ready) co_await deliver(collector.close());
  }
}

}  // namespace zor::bus
