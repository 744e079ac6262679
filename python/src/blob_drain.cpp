#include "blob_drain.h"

#include <atomic>

namespace zor::py {

namespace {
std::atomic<BlobDrainFn> g_drain{nullptr};
}  // namespace

void set_blob_adapter_drain(BlobDrainFn fn) noexcept { g_drain.store(fn, std::memory_order_release); }

BlobDrainCounts drain_blob_adapters_now() noexcept {
  BlobDrainFn fn = g_drain.load(std::memory_order_acquire);
  return fn ? fn() : BlobDrainCounts{};
}

}  // namespace zor::py
