// EventBus flush (a reusable delivery barrier that fails when events it
// covers were lost) and shutdown (terminal, at most one performer; later
// callers wait for its completion). Every wait is bounded and sleeps on the
// runtime's timer.
#include <algorithm>
#include <chrono>
#include <string>

#include "bus/event_bus.h"
#include "rt/scope.h"
#include "rt/time.h"

namespace zor::bus {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// flush, phase 1: wait for the rings to empty.
constexpr auto kDrainWait = 5s;
constexpr auto kDrainPollFirst = 100us;
constexpr auto kDrainPollMax = 10ms;
// flush, phase 2: wait for the ingested events to be delivered or lost.
constexpr auto kSettleMax = 2s;
constexpr auto kSettlePollMin = 1ms;
// shutdown: producers in flight, and a second caller waiting for the first.
constexpr auto kProducerWait = 5s;
constexpr auto kProducerPoll = 1ms;
constexpr auto kCompletionWait = 10s;
constexpr auto kCompletionPoll = 1ms;

constexpr const char* kShutdownInProgress =
    "shutdown_via_ref: another caller is mid-shutdown; deadline elapsed before shutdown_completed flipped. The bus "
    "IS shutting down; poll is_shutdown_completed() if you need a hard barrier.";


// max_delay x shards (at least 1), at most 2 s.
std::chrono::nanoseconds settle_time(Duration max_delay, uint16_t shards) {
  const Duration product = max_delay.saturating_mul(std::max<uint16_t>(shards, 1));
  const auto cap = std::chrono::duration_cast<std::chrono::nanoseconds>(kSettleMax);
  const auto t = product.to_chrono();
  return t > cap ? cap : t;
}

// now + d, saturating at the clock's largest instant.
Clock::time_point deadline_after(std::chrono::nanoseconds d) {
  const auto now = Clock::now();
  if (d > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

// The failure of a flush that found events lost: Fatal, since flushing
// again cannot bring them back.
AdapterError lost_events_error(const DeliveryLosses::Report& lost) {
  AdapterError e = AdapterError::fatal(std::to_string(lost.events) + (lost.events == 1 ? " event" : " events") +
                                       " lost since the last flush (dropped after failed delivery); last adapter "
                                       "error: " +
                                       lost.last_error.display());
  e.lost_events = lost.events;
  return e;
}

}  // namespace

rt::Task<AdapterResult> EventBus::flush() { return flush_impl(shared_from_this()); }

rt::Task<AdapterResult> EventBus::shutdown_via_ref() { return shutdown_impl(shared_from_this()); }

rt::Task<AdapterResult> EventBus::shutdown(std::shared_ptr<EventBus> bus) {
  auto r = co_await shutdown_impl(bus);
  bus.reset();  // released whatever the outcome
  co_return r;
}

rt::Task<AdapterResult> EventBus::flush_impl(std::shared_ptr<EventBus> self) {
  // Losses an earlier flush reported are not this one's to report.
  const uint64_t reported_before = self->stats_->losses.reported();

  // Phase 1: the rings empty out (drainers moved everything into chunks).
  {
    const auto start = Clock::now();
    auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(kDrainPollFirst);
    while (!self->shards_->all_empty() && Clock::now() - start < kDrainWait) {
      co_await rt::sleep(interval);
      interval = std::min<std::chrono::nanoseconds>(interval * 2, kDrainPollMax);
    }
  }

  // Phase 2: everything ingested so far has been dispatched, evicted, or
  // lost with a batch that failed for good (both counted as dropped).
  // Refused events are not counted here: they were never ingested. The wait
  // covers at least one delivery attempt (adapter_timeout) and starts over
  // whenever events settle, so a slow but working backend is waited for; a
  // flush whose events are still undelivered when it runs out (the backend
  // is down and the workers are retrying) fails, since success would claim
  // a delivery that has not happened.
  {
    const uint64_t target = self->stats_->events_ingested.load();
    const auto wait = std::max(settle_time(self->config_.batch.max_delay, self->shards_->num_shards()),
                               self->config_.adapter_timeout.to_chrono());
    auto deadline = deadline_after(wait);
    const auto sixteenth = self->config_.batch.max_delay.to_chrono() / 16;
    const auto interval = std::max<std::chrono::nanoseconds>(sixteenth, kSettlePollMin);
    uint64_t last_settled = 0;
    for (;;) {
      // Acquire: a failure seen settled here has its loss recorded.
      const uint64_t settled = saturating_add(
          saturating_add(self->stats_->events_dispatched.load(), self->stats_->events_evicted.load()),
          self->stats_->events_failed.value.load(std::memory_order_acquire));
      if (settled >= target && self->shards_->all_empty()) break;
      if (settled > last_settled) {
        last_settled = settled;
        deadline = std::max(deadline, deadline_after(wait));
      }
      if (Clock::now() >= deadline) {
        // Rings still holding events is no failure when those came later.
        if (settled >= target) break;
        co_return Err(AdapterError::transient("flush timed out with " + std::to_string(target - settled) +
                                              " events neither delivered nor dropped"));
      }
      co_await rt::sleep(interval);
    }
  }

  // Phase 3: the adapter pushes out what it buffers.
  auto r = co_await rt::timeout(self->config_.adapter_timeout, self->adapter_->flush());

  // Success only when nothing was lost: events whose delivery failed for
  // good are settled (counted as dropped) but not delivered, and the flush
  // says so, once.
  if (auto lost = self->stats_->losses.report_since(reported_before)) co_return Err(lost_events_error(*lost));
  if (!r) co_return Err(AdapterError::fatal("adapter flush timed out"));
  co_return std::move(*r);
}

rt::Task<AdapterResult> EventBus::shutdown_impl(std::shared_ptr<EventBus> self) {
  // 1. Claim. Only the winner goes on; the others wait for its completion.
  bool expected = false;
  if (!self->shutting_down_.compare_exchange_strong(expected, true, std::memory_order_seq_cst)) {
    const auto deadline = Clock::now() + kCompletionWait;
    for (;;) {
      if (self->is_shutdown_completed()) co_return AdapterResult{};
      if (Clock::now() >= deadline) co_return Err(AdapterError::transient(kShutdownInProgress));
      co_await rt::sleep(kCompletionPoll);
    }
  }

  // 2. Producers that passed their shutting_down check finish their ingest.
  uint64_t abandoned = 0;
  uint64_t ingested_at_abandon = 0;
  {
    const auto deadline = Clock::now() + kProducerWait;
    for (;;) {
      const uint64_t in_flight = self->producers_in_flight();
      if (in_flight == 0) break;
      if (Clock::now() >= deadline) {
        abandoned = in_flight;
        ingested_at_abandon = self->stats_->events_ingested.load();
        break;
      }
      co_await rt::sleep(kProducerPoll);
    }
  }

  // 3-7. Cancelling the scope's token stops the drainers: each empties its
  //      shard one last time and ends, which closes its channel, and the
  //      shard's worker delivers what it still holds and ends. The wait has
  //      no bound of its own: every delivery attempt is bounded by
  //      adapter_timeout and the retries by max_retries.
  if (self->tasks_) {
    // Parked drainers need a wake-up to see the cancelled token.
    self->tasks_->token().cancel();
    self->shards_->wake_idle_drainers();
    (void)co_await self->tasks_->shutdown(std::chrono::nanoseconds::max());
  }

  // 8. Flush the adapter; the outcome does not matter.
  (void)co_await rt::timeout(self->config_.adapter_timeout, self->adapter_->flush());

  // 9. Shut the adapter down.
  auto down = co_await rt::timeout(self->config_.adapter_timeout, self->adapter_->shutdown());
  if (!down) co_return Err(AdapterError::fatal("adapter shutdown timed out"));

  // 10. Producers abandoned in step 2 whose events never arrived are lost.
  if (abandoned != 0) {
    const uint64_t now_ingested = self->stats_->events_ingested.load();
    const uint64_t grew = now_ingested > ingested_at_abandon ? now_ingested - ingested_at_abandon : 0;
    if (abandoned > grew) self->stats_->events_dropped.add(abandoned - grew);
  }

  // 11. Done.
  self->shutdown_completed_.store(true, std::memory_order_release);
  co_return std::move(*down);
}

}  // namespace zor::bus
