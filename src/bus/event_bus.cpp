// EventBus construction, release and observation. Ingest lives in
// ingest.cpp, flush and shutdown in shutdown.cpp.
#include "bus/event_bus.h"

#include <boost/asio/this_coro.hpp>

#include "bus/adapter_factory.h"
#include "bus/producer_nonce.h"
#include "bus/task_set.h"
#include "rt/time.h"

namespace zor::bus {

EventBus::EventBus(EventBusConfig config, std::shared_ptr<Adapter> adapter, std::shared_ptr<ShardManager> shards,
                   uint64_t producer_nonce)
    : config_(std::move(config)),
      adapter_(std::move(adapter)),
      shards_(std::move(shards)),
      consumer_view_(std::make_shared<const ConsumerView>(ConsumerView{shards_->shard_ids(), adapter_})),
      shutting_down_(std::make_shared<std::atomic<bool>>(false)),
      drain_now_(std::make_shared<std::atomic<bool>>(false)),
      stats_(std::make_shared<BusCounters>()),
      producer_nonce_(producer_nonce),
      tasks_(std::make_unique<TaskSet>()) {}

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
  // that ends at once on a stopped runtime.
  struct Prepared {
    ShardDrainerParams drainer;
    BatchWorkerParams worker;
    rt::mpsc::Sender<Chunk> own_sender;
  };
  std::vector<Prepared> prepared;
  prepared.reserve(shards_->num_shards());
  for (uint16_t id = 0; id < shards_->num_shards(); ++id) {
    auto [tx, rx] = rt::mpsc::bounded<Chunk>(kChunkChannelCapacity);
    auto sequence = std::make_shared<std::atomic<uint64_t>>(0);
    Prepared p;
    p.worker = BatchWorkerParams{config_.batch,   config_.adapter_timeout, config_.max_retries, id, std::move(rx),
                                 adapter_,        shards_,                 sequence,            stats_,
                                 producer_nonce_};
    p.drainer = ShardDrainerParams{id, shards_, tx, shutting_down_, drain_now_};
    p.own_sender = std::move(tx);
    prepared.push_back(std::move(p));
  }

  std::lock_guard<std::mutex> wg(tasks_->workers_mu);
  std::unique_lock<std::shared_mutex> sg(tasks_->senders_mu);
  for (auto& p : prepared) {
    const uint16_t id = p.worker.shard_id;
    TaskSet::ShardTasks t;
    t.sequence = p.worker.sequence;
    t.worker = rt::spawn(ex, run_batch_worker(std::move(p.worker)));
    t.drainer = rt::spawn(ex, run_shard_drainer(std::move(p.drainer)));
    tasks_->workers.emplace(id, std::move(t));
    tasks_->senders.emplace(id, std::move(p.own_sender));
  }
}

EventBus::~EventBus() {
  // The drainers see both flags and do their final drain; the workers end
  // once the drainers and the bus's own senders (in tasks_) are gone.
  shutting_down_->store(true, std::memory_order_seq_cst);
  drain_now_->store(true, std::memory_order_seq_cst);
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
  std::lock_guard<std::mutex> g(tasks_->workers_mu);
  return tasks_->workers.size();
}

}  // namespace zor::bus
