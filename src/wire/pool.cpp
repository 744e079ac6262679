#include "wire/pool.h"

#include <unordered_map>
#include <vector>

#include "platform/fatal.h"

namespace zor::wire {

namespace {

std::atomic<uint64_t> g_next_pool_id{0};

// One thread's parked builders, per pool id.
struct ThreadCache {
  struct Entry {
    std::weak_ptr<const void> liveness;
    std::vector<std::unique_ptr<PacketBuilder>> stack;  // last released = first acquired
  };
  std::unordered_map<uint64_t, Entry> entries;
  uint32_t ops = 0;

  ~ThreadCache();

  // Counts one operation and every 4096th drops the entries of dead pools.
  void tick() {
    if ((++ops & (PacketPool::kSweepEvery - 1)) != 0) return;
    std::erase_if(entries, [](const auto& kv) { return kv.second.liveness.expired(); });
  }

  Entry& entry(uint64_t pool_id, const std::shared_ptr<const void>& liveness) {
    auto it = entries.find(pool_id);
    if (it == entries.end()) it = entries.emplace(pool_id, Entry{liveness, {}}).first;
    return it->second;
  }
};

// Trivially destructible, so it stays readable while the thread's other
// thread-locals are destroyed: 0 not yet used, 1 alive, 2 torn down.
thread_local uint8_t t_cache_state = 0;

ThreadCache::~ThreadCache() { t_cache_state = 2; }

// The calling thread's cache, or null while the thread is being torn down;
// pools then work without it (acquire from the queue, release to the queue).
ThreadCache* thread_cache() {
  if (t_cache_state == 2) return nullptr;
  thread_local ThreadCache cache;
  t_cache_state = 1;
  return &cache;
}

}  // namespace

std::shared_ptr<PacketPool> PacketPool::create(const crypto::Key32& tx_key, uint64_t session_id, size_t capacity) {
  if (capacity == 0) platform::fatal("wire", "PacketPool size must be at least 1");
  // Builders are made by the acquires that find none stocked: an idle
  // session holds none beyond the ones its senders used.
  return std::shared_ptr<PacketPool>(new PacketPool(tx_key, session_id, capacity));
}

PacketPool::PacketPool(const crypto::Key32& tx_key, uint64_t session_id, size_t capacity)
    : queue_(capacity),
      key_(tx_key),
      pool_id_(g_next_pool_id.fetch_add(1, std::memory_order_relaxed)),
      session_id_(session_id),
      capacity_(capacity),
      liveness_(std::make_shared<int>(0)),
      counter_(std::make_shared<NonceCounter>(0)) {}

PacketPool::~PacketPool() = default;

std::unique_ptr<PacketBuilder> PacketPool::make_builder() const {
  return std::make_unique<PacketBuilder>(key_, session_id_, aux_id_, counter_);
}

void PacketPool::prepare(PacketBuilder& b) const {
  if (b.session_id() != session_id_) b.rekey(key_, session_id_, counter_);
  b.set_aux_id(aux_id_);
}

std::unique_ptr<PacketBuilder> PacketPool::pop_queue() noexcept {
  auto b = queue_.try_pop();
  if (!b) return nullptr;
  queued_.fetch_sub(1, std::memory_order_relaxed);
  return std::move(*b);
}

void PacketPool::push_queue(std::unique_ptr<PacketBuilder> b) noexcept {
  // Reserve a place first so the queue never holds more than capacity_ even
  // though its ring is rounded up to a power of two.
  if (queued_.fetch_add(1, std::memory_order_relaxed) >= capacity_ || !queue_.try_push(std::move(b)))
    queued_.fetch_sub(1, std::memory_order_relaxed);  // full: `b` is freed here
}

size_t PacketPool::cached_on_this_thread() const noexcept {
  ThreadCache* tc = thread_cache();
  if (!tc) return 0;
  auto it = tc->entries.find(pool_id_);
  return it == tc->entries.end() ? 0 : it->second.stack.size();
}

PooledBuilder PacketPool::acquire() {
  std::unique_ptr<PacketBuilder> b;
  if (ThreadCache* tc = thread_cache()) {
    tc->tick();
    auto& stack = tc->entry(pool_id_, liveness_).stack;
    if (stack.empty()) {
      for (size_t i = 0; i < kRefillBatch; ++i) {
        auto q = pop_queue();
        if (!q) break;
        stack.push_back(std::move(q));
      }
    }
    if (!stack.empty()) {
      b = std::move(stack.back());
      stack.pop_back();
    }
  } else {
    b = pop_queue();
  }
  if (b)
    prepare(*b);
  else
    b = make_builder();
  return PooledBuilder(this, std::move(b));
}

void PacketPool::release(PooledBuilder& loan) noexcept {
  std::unique_ptr<PacketBuilder> b = std::move(loan.builder_);
  if (!b) return;
  prepare(*b);
  if (ThreadCache* tc = thread_cache()) {
    tc->tick();
    auto& stack = tc->entry(pool_id_, liveness_).stack;
    if (stack.size() < kThreadCacheMax) {
      stack.push_back(std::move(b));
      return;
    }
  }
  push_queue(std::move(b));
}

PooledBuilder& PooledBuilder::operator=(PooledBuilder&& o) noexcept {
  if (this != &o) {
    reset();
    pool_ = o.pool_;
    builder_ = std::move(o.builder_);
  }
  return *this;
}

PacketBuilder& PooledBuilder::get() {
  if (!builder_) platform::fatal("wire", "BUG: PooledBuilder used after drop");
  return *builder_;
}

Bytes build_heartbeat(PacketPool& pool) {
  PooledBuilder loan = pool.acquire();
  return loan->build_heartbeat();
}

}  // namespace zor::wire
