// The event-bus handle and its call family.
//
// States, visible in the flags: open (none set) -> closing (`closing`:
// waiting for calls in flight) -> shutting down (`shutdown_started`) -> shut
// down (`shutdown_done`). Only zor_init makes a handle and only zor_shutdown
// advances it. In every state but open each export refuses the call.
//
// `bus` and `runtime` are read by calls holding a lease and moved out only
// by the one zor_shutdown that set `shutdown_started`, after the in-use
// count reached zero with `closing` set, so no caller can be reading them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "bus/event_bus.h"
#include "capi/call.h"
#include "capi/handle.h"
#include "rt/runtime.h"

// Aligned on 128 bytes: hosts and the entry check rely on a handle address
// being a multiple of 128.
struct alignas(128) BusHandle {
  zor::capi::HandleControl ctl;
  std::atomic<uint8_t> shutdown_started{0};
  std::atomic<uint8_t> shutdown_done{0};
  std::shared_ptr<zor::bus::EventBus> bus;
  std::shared_ptr<zor::rt::Runtime> runtime;
};

namespace zor::capi {

inline constexpr uintptr_t kBusHandleAlign = 128;

inline bool bus_address_ok(const BusHandle* h) noexcept {
  return h != nullptr && reinterpret_cast<uintptr_t>(h) % kBusHandleAlign == 0;
}

// The family of every export that takes the bus handle and returns a code.
struct BusFamily {
  using Handle = BusHandle;
  using Ret = int32_t;
  static constexpr Ret kNull = code(BusCode::Null);
  static constexpr Ret kClosed = code(BusCode::Closed);
  static constexpr Ret kInternal = code(BusCode::Internal);
  static bool address_ok(const BusHandle* h) noexcept { return bus_address_ok(h); }
  static Lease enter(BusHandle& h) noexcept { return lease(h.ctl, &h.shutdown_started); }
};

// zor_num_shards: every failure is a count of 0.
struct BusCountFamily {
  using Handle = BusHandle;
  using Ret = uint16_t;
  static constexpr Ret kNull = 0;
  static constexpr Ret kClosed = 0;
  static constexpr Ret kInternal = 0;
  static bool address_ok(const BusHandle* h) noexcept { return bus_address_ok(h); }
  static Lease enter(BusHandle& h) noexcept { return lease(h.ctl, &h.shutdown_started); }
};

}  // namespace zor::capi
