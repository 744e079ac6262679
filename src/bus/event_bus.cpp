// EventBus construction, release and observation. Ingest lives in
// ingest.cpp, flush and shutdown in shutdown.cpp.
// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in some coroutines of this file (a known false positive: both sides
// are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bus/event_bus.h"

#include <boost/asio/this_coro.hpp>

#include "bus/adapter_factory.h"
#include "bus/producer_nonce.h"
#include "bus/batch_worker.h"
#include "rt/scope.h"
#include "rt/time.h"

namespace zor::bus {

EventBus::EventBus(EventBusConfig config, std::shared_ptr<Adapter> adapter, std::shared_ptr<ShardManager> shards,
                   uint64_t producer_nonce)
    : config_(std::move(config)),
      adapter_(std::move(adapter)),
      shards_(std::move(shards)),
      consumer_view_(std::make_shared<const ConsumerView>(ConsumerView{shards_->shard_ids(), adapter_})),
      stats_(std::make_shared<BusCounters>()),
      producer_nonce_(producer_nonce) {}

rt::Task<Result<std::shared_ptr<EventBus>, AdapterError>> EventBus::create(EventBusConfig config) {
  auto adapter = make_adapter(config.adapter);
  if (!adapter) co_return Err(std::move(adapter).error());
  co_return co_await create_with_adapter(std::move(config), std::move(*adapter));
}

rt::Task<Result<std::shared_ptr<EventBus>, AdapterError>> EventBus::create_with_adapter(
    EventBusConfig config, std::shared_ptr<Adapter> adapter) {
  using Out = Result<std::shared_ptr<EventBus>, AdapterError>;
  // Every step that can fail runs before the first task is started; a
  // failure releases what was built (the adapter without any further call)
  // and leaves nothing running.
  if (auto ok = config.validate(); !ok) co_return Out(Err(AdapterError::fatal(ok.error().display())));

  {
    auto init = co_await rt::timeout(config.adapter_timeout, adapter->init());
    if (!init) co_return Out(Err(AdapterError::fatal("adapter init timed out")));
    if (!*init) co_return Out(Err(std::move(*init).error()));
  }

  std::shared_ptr<ShardManager> shards;
  if (config.scaling) {
    auto m = ShardManager::new_with_scaling(config.num_shards, config.ring_buffer_capacity, config.backpressure_mode,
                                            *config.scaling);
    if (!m) co_return Out(Err(AdapterError::fatal("invalid scaling policy: " + m.error().display())));
    shards = std::move(*m);
  } else {
    shards = ShardManager::new_static(config.num_shards, config.ring_buffer_capacity, config.backpressure_mode);
  }

  uint64_t nonce = process_nonce();
  if (config.producer_nonce_path) {
    const std::string& path = *config.producer_nonce_path;
    auto loaded = load_or_create_producer_nonce(path);
    if (!loaded)
      co_return Out(Err(AdapterError::fatal("failed to load/create producer-nonce file at " + path + ": " +
                                            loaded.error().display())));
    nonce = *loaded;
  }

  auto bus = std::make_shared<EventBus>(std::move(config), std::move(adapter), std::move(shards), nonce);
  // Nothing from here on can fail.
  bus->start_tasks(co_await boost::asio::this_coro::executor);
  co_return Out(std::move(bus));
}

void EventBus::start_tasks(const boost::asio::any_io_executor& ex) {
  // Build every channel and parameter set first (the only steps that
  // allocate), then spawn; a spawn never fails, it at most starts a task
  // that ends at once on a stopped runtime. Each channel's only sender is its
  // drainer's: the worker sees the channel close after the final drain.
  auto scope = std::make_unique<rt::TaskScope>(ex);
  std::vector<std::pair<ShardDrainerParams, BatchWorkerParams>> prepared;
  prepared.reserve(shards_->num_shards());
  for (uint16_t id = 0; id < shards_->num_shards(); ++id) {
    auto [tx, rx] = rt::mpsc::bounded<Chunk>(kChunkChannelCapacity);
    auto sequence = std::make_shared<std::atomic<uint64_t>>(0);
    prepared.emplace_back(
        ShardDrainerParams{id, shards_, std::move(tx), scope->token(), stats_},
        BatchWorkerParams{config_.batch, config_.adapter_timeout, config_.max_retries, id, std::move(rx), adapter_,
                          shards_, std::move(sequence), stats_, producer_nonce_});
  }
  for (auto& [drainer, worker] : prepared) {
    scope->spawn(run_batch_worker(std::move(worker)));
    scope->spawn(run_shard_drainer(std::move(drainer)));
  }
  tasks_ = std::move(scope);
}

namespace {

// Owns a released bus's tasks until they have ended: the drainers' token is
// cancelled, so they drain for the last time and the workers deliver it.
rt::Task<void> finish_released_tasks(std::unique_ptr<rt::TaskScope> scope) {
  (void)co_await scope->shutdown(std::chrono::nanoseconds::max());
}

}  // namespace

EventBus::~EventBus() {
  shutting_down_.store(true, std::memory_order_seq_cst);
  if (tasks_) {
    tasks_->token().cancel();
    shards_->wake_idle_drainers();
    // A task still running means the runtime is alive (its end would have
    // ended them all); a task of that runtime then keeps the scope, so the
    // last batches are delivered rather than aborted.
    if (tasks_->running() != 0) {
      auto ex = tasks_->executor();
      (void)rt::spawn(ex, finish_released_tasks(std::move(tasks_)));
    }
    tasks_.reset();
  }
  if (shutdown_completed_.load(std::memory_order_acquire)) return;
  auto table = shards_->table();
  uint64_t left = 0;
  for (const auto& shard : table->shards) shard->try_locked([&](RingBuffer& r) { left += r.len(); });
  stats_->events_dropped.add(left);
}

rt::Task<Result<PollResponse, ConsumerError>> EventBus::poll(PollRequest request) {
  return merge_poll(consumer_view_.load(), std::move(request));
}

BusStats EventBus::stats() const {
  BusStats s;
  s.events_ingested = stats_->events_ingested.load();
  s.events_dropped = stats_->events_dropped.load();
  s.batches_dispatched = stats_->batches_dispatched.load();
  s.events_dispatched = stats_->events_dispatched.load();
  auto table = shards_->table();
  for (const auto& st : table->stats) {
    s.shard_events_ingested += st->events_ingested.load(std::memory_order_relaxed);
    s.shard_events_dropped += st->events_dropped.load(std::memory_order_relaxed);
    s.shard_batches_dispatched += st->batches_dispatched.load(std::memory_order_relaxed);
  }
  s.unroutable = shards_->unroutable();
  return s;
}

size_t EventBus::registered_workers() const {
  // Two tasks per shard.
  return tasks_ ? tasks_->tracked() / 2 : 0;
}

}  // namespace zor::bus
