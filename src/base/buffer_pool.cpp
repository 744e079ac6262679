#include "base/buffer_pool.h"

#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

namespace zor {

namespace detail {

// One block and the room its lending shared_ptr's control block lives in
// (libstdc++ needs about 48 bytes for it; the room leaves a margin, and a
// larger need falls back to the heap rather than failing).
struct Slot {
  explicit Slot(size_t n) : bytes(new uint8_t[n]) {}
  std::unique_ptr<uint8_t[]> bytes;
  alignas(std::max_align_t) std::byte control[128];
};

// Lives while the pool or any lent block does: `holders` counts the pool
// itself plus every block out on loan (a count rather than a shared_ptr per
// loan keeps a loan at one atomic increment).
struct PoolShared {
  PoolShared(size_t block, size_t keep_at_most) : block_size(block), keep(keep_at_most) {}
  ~PoolShared() {
    for (Slot* s : idle) delete s;
  }

  void hold() noexcept { holders.fetch_add(1, std::memory_order_relaxed); }
  void let_go() noexcept {
    if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // A block whose last holder let go: kept while the pool is open and has
  // room, else freed.
  void give_back(Slot* s) {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (open && idle.size() < keep) {
        idle.push_back(s);
        return;
      }
    }
    delete s;
  }

  const size_t block_size;
  const size_t keep;
  std::atomic<size_t> holders{1};
  std::atomic<uint64_t> made{0};
  mutable std::mutex mu;
  bool open = true;          // guarded by mu
  std::vector<Slot*> idle;   // guarded by mu; at most `keep`
};

namespace {

// Places the lending shared_ptr's control block in the slot; its
// deallocate (after the last holder let go) hands the slot back and ends
// the loan's hold on the pool's state.
template <class T>
struct SlotAllocator {
  using value_type = T;

  SlotAllocator(PoolShared* h, Slot* s) : home(h), slot(s) {}
  template <class U>
  SlotAllocator(const SlotAllocator<U>& o) : home(o.home), slot(o.slot) {}

  T* allocate(size_t n) {
    if (n * sizeof(T) <= sizeof slot->control && alignof(T) <= alignof(std::max_align_t))
      return reinterpret_cast<T*>(slot->control);
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t) {
    if (static_cast<void*>(p) != static_cast<void*>(slot->control)) ::operator delete(p);
    PoolShared* h = home;
    h->give_back(slot);
    h->let_go();
  }

  template <class U>
  friend bool operator==(const SlotAllocator& a, const SlotAllocator<U>& b) {
    return a.slot == b.slot;
  }

  PoolShared* home;
  Slot* slot;
};

// The block belongs to the slot; nothing to delete with the last holder.
struct KeepBlock {
  void operator()(uint8_t*) const noexcept {}
};

}  // namespace

}  // namespace detail

BufferPool::BufferPool(size_t block_size, size_t keep) : shared_(new detail::PoolShared(block_size, keep)) {}

BufferPool::~BufferPool() {
  std::vector<detail::Slot*> idle;
  {
    std::lock_guard<std::mutex> lk(shared_->mu);
    shared_->open = false;
    idle.swap(shared_->idle);
  }
  for (detail::Slot* s : idle) delete s;
  shared_->let_go();
}

BytesMut BufferPool::acquire() {
  detail::Slot* slot = nullptr;
  {
    std::lock_guard<std::mutex> lk(shared_->mu);
    if (!shared_->idle.empty()) {
      slot = shared_->idle.back();
      shared_->idle.pop_back();
    }
  }
  if (!slot) {
    slot = new detail::Slot(shared_->block_size);
    shared_->made.fetch_add(1, std::memory_order_relaxed);
  }
  shared_->hold();
  std::shared_ptr<uint8_t> block(slot->bytes.get(), detail::KeepBlock{},
                                 detail::SlotAllocator<uint8_t>(shared_, slot));
  return BytesMut::lend(std::move(block), shared_->block_size);
}

size_t BufferPool::block_size() const noexcept { return shared_->block_size; }

uint64_t BufferPool::blocks_made() const noexcept { return shared_->made.load(std::memory_order_relaxed); }

size_t BufferPool::idle() const {
  std::lock_guard<std::mutex> lk(shared_->mu);
  return shared_->idle.size();
}

}  // namespace zor
