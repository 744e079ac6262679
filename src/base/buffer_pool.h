// BufferPool: a few fixed-size blocks lent out as BytesMut and taken back
// once their last holder lets go, so a hot path that fills one buffer per
// message allocates nothing in the steady state.
//
// Shape: every block is one Slot (the bytes, plus room for the reference
// count of the shared_ptr that lends it). Lending builds that shared_ptr
// with an allocator that places its control block inside the Slot, so a
// loan costs no allocation; the allocator's deallocate, which runs after the
// last holder let go, is where the Slot returns to the pool.
//
// Bounds: at most `keep` idle blocks are kept. When every kept block is out,
// acquire() makes a new one; a block coming back to a full pool (or to a
// pool that is gone) is freed. So memory held idle never exceeds
// keep × block_size, whatever the load.
//
// Thread safety: acquire() and the returns (from any thread that drops the
// last holder) take one short lock; nothing else is shared.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/bytes.h"

namespace zor {

namespace detail {
struct PoolShared;
}

class BufferPool {
 public:
  BufferPool(size_t block_size, size_t keep);
  // Frees the idle blocks; blocks still lent are freed when they come back.
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // An empty lent buffer of capacity block_size(): an idle block if there
  // is one, else a new one.
  BytesMut acquire();

  size_t block_size() const noexcept;
  // Blocks ever made (the first loans, and loans while every kept block was
  // out).
  uint64_t blocks_made() const noexcept;
  // Blocks waiting in the pool right now.
  size_t idle() const;

 private:
  detail::PoolShared* shared_;  // this pool's hold, released by the destructor
};

}  // namespace zor
