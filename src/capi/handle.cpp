#include "capi/handle.h"

#include <thread>

namespace zor::capi {

Lease lease(HandleControl& ctl, const std::atomic<uint8_t>* extra_closed) noexcept {
  ctl.in_use.fetch_add(1, std::memory_order_seq_cst);
  Lease held(&ctl);
  if (ctl.closing.load(std::memory_order_seq_cst) != 0) return Lease{};
  if (extra_closed && extra_closed->load(std::memory_order_seq_cst) != 0) return Lease{};
  return held;
}

void yield_and_sleep_step() noexcept {
  std::this_thread::yield();
  std::this_thread::sleep_for(kDrainStep);
}

bool mark_closing(HandleControl& ctl) noexcept { return ctl.closing.exchange(1, std::memory_order_seq_cst) == 0; }

bool drain(HandleControl& ctl) noexcept {
  return wait_steps([&] { return ctl.in_use.load(std::memory_order_seq_cst) == 0; });
}

namespace {

// An intrusive, append-only list of every block ever made. Nodes are
// allocated once per handle and never removed.
struct Retained {
  void* block;
  Retained* next;
};
std::atomic<Retained*> g_retained{nullptr};

}  // namespace

void retain_forever(void* block) noexcept {
  auto* node = new (std::nothrow) Retained{block, nullptr};
  if (!node) return;  // the block simply stays allocated without a record
  node->next = g_retained.load(std::memory_order_relaxed);
  while (!g_retained.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

}  // namespace zor::capi
