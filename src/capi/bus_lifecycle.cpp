// Flush, statistics, shard count and shutdown of a C host's event bus.
#include <cstdio>
#include <string>

#include "capi/bus_handle.h"
#include "capi/out.h"
#include "capi/runtime.h"
#include "zor/zor.h"

namespace {

using zor::capi::BusCode;
using zor::capi::BusFamily;
using zor::capi::call;
using zor::capi::code;

// The statistics text: six unsigned counters, keys in byte order. At most
// 257 characters (six 20-digit values).
std::string stats_text(const zor::bus::BusStats& s) {
  char buf[320];
  const int n = std::snprintf(buf, sizeof buf,
                              "{\"batches_dispatched\":%llu,\"events_dropped\":%llu,\"events_ingested\":%llu,"
                              "\"shard_batches_dispatched\":%llu,\"shard_events_dropped\":%llu,"
                              "\"shard_events_ingested\":%llu}",
                              static_cast<unsigned long long>(s.batches_dispatched),
                              static_cast<unsigned long long>(s.events_dropped),
                              static_cast<unsigned long long>(s.events_ingested),
                              static_cast<unsigned long long>(s.shard_batches_dispatched),
                              static_cast<unsigned long long>(s.shard_events_dropped),
                              static_cast<unsigned long long>(s.shard_events_ingested));
  return std::string(buf, static_cast<size_t>(n));
}

// The shutdown proper, by the one caller that set `shutdown_started`: the
// bus and runtime leave the handle, the bus is shut down and released,
// `shutdown_done` is set whatever the outcome, and last the runtime is
// dropped, which waits for its threads.
int32_t perform_shutdown(BusHandle& h) noexcept {
  std::shared_ptr<zor::bus::EventBus> bus = std::move(h.bus);
  std::shared_ptr<zor::rt::Runtime> runtime = std::move(h.runtime);
  int32_t result = code(BusCode::Internal);
  try {
    if (bus && runtime) {
      auto done = runtime->block_on(zor::bus::EventBus::shutdown(std::move(bus)));
      if (done) result = code(BusCode::Ok);
    }
  } catch (...) {
  }
  bus.reset();
  h.shutdown_done.store(1, std::memory_order_seq_cst);
  runtime.reset();
  return result;
}

}  // namespace

extern "C" {

ZOR_API int32_t zor_flush(BusHandle* handle) {
  return call<BusFamily>(handle, {}, [](BusHandle& h) {
    auto done = zor::capi::block_on_host(*h.runtime, h.bus->flush());
    if (done && *done) return code(BusCode::Ok);
    if (done && done->error().lost_events > 0) return code(BusCode::EventsLost);
    return code(BusCode::Internal);
  });
}

ZOR_API int32_t zor_stats(BusHandle* handle, char* out, uint64_t out_cap) {
  return call<BusFamily>(handle, {out}, [&](BusHandle& h) {
    const std::string text = stats_text(h.bus->stats());
    if (!zor::capi::copy_with_nul(text, out, out_cap)) return code(BusCode::BufferTooSmall);
    return zor::capi::count_or_too_large(text.size());
  });
}

ZOR_API int32_t zor_stats_ex(BusHandle* handle, ZorStats* out) {
  return call<BusFamily>(handle, {out}, [&](BusHandle& h) {
    const zor::bus::BusStats s = h.bus->stats();
    out->events_ingested = s.events_ingested;
    out->events_dropped = s.events_dropped;
    out->batches_dispatched = s.batches_dispatched;
    return code(BusCode::Ok);
  });
}

ZOR_API uint16_t zor_num_shards(BusHandle* handle) {
  return call<zor::capi::BusCountFamily>(handle, {}, [](BusHandle& h) { return h.bus->num_shards(); });
}

ZOR_API int32_t zor_shutdown(BusHandle* handle) {
  if (!zor::capi::bus_address_ok(handle)) return code(BusCode::Null);
  // Shutting down blocks on the bus's runtime; from inside a runtime that
  // could wait on the calling thread itself. Refused before the handle is
  // touched, so a later call from a host thread can still close it.
  if (zor::capi::inside_library_runtime()) return code(BusCode::Internal);
  BusHandle& h = *handle;
  zor::capi::mark_closing(h.ctl);
  // A timeout leaves the handle closing, the bus untouched: a later
  // zor_shutdown may try again.
  if (!zor::capi::drain(h.ctl)) return code(BusCode::Internal);
  if (h.shutdown_started.exchange(1, std::memory_order_seq_cst) != 0) {
    const bool done = zor::capi::wait_steps([&] { return h.shutdown_done.load(std::memory_order_seq_cst) != 0; });
    return done ? code(BusCode::Ok) : code(BusCode::Internal);
  }
  return perform_shutdown(h);
}

}  // extern "C"
