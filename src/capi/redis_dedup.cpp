// The C layer over RedisStreamDedup. Its handle keeps rules of its own: it
// is checked for null only, and a closed handle gives the same result as a
// null one.
#include <cstring>
#include <mutex>
#include <optional>
#include <type_traits>

#include "base/utf8.h"
#include "bus/redis_dedup.h"
#include "capi/call.h"
#include "capi/handle.h"
#include "zor/zor.h"

struct DedupHandle {
  std::mutex lock;  // held around every use of `dedup`
  // Emptied (released) by zor_redis_dedup_free once calls in flight left.
  std::optional<zor::bus::RedisStreamDedup> dedup;
  zor::capi::HandleControl ctl;  // `closing` is the closed flag
};

namespace {

using zor::capi::Lease;

// One code table per result type: null, closed and internal faults all give
// the same value.
template <class R>
struct DedupFamily {
  using Handle = DedupHandle;
  using Ret = R;
  static constexpr R kNull = std::is_signed_v<R> ? R(-1) : R(0);
  static constexpr R kClosed = kNull;
  static constexpr R kInternal = kNull;
  static bool address_ok(const DedupHandle* h) noexcept { return h != nullptr; }
  static Lease enter(DedupHandle& h) noexcept { return zor::capi::lease(h.ctl); }
};

// Runs `f` on the window under its lock; a window already released (only
// possible after a free) counts as closed.
template <class R, class F>
R with_window(DedupHandle& h, F&& f) {
  std::lock_guard guard(h.lock);
  if (!h.dedup) return DedupFamily<R>::kClosed;
  return f(*h.dedup);
}

constexpr uint64_t kDefaultCapacity = 4096;

}  // namespace

extern "C" {

ZOR_API DedupHandle* zor_redis_dedup_new(uint64_t capacity) {
  try {
    auto* h = zor::capi::make_block<DedupHandle>();
    h->dedup.emplace(capacity == 0 ? kDefaultCapacity : capacity);
    return h;
  } catch (...) {
    return nullptr;
  }
}

ZOR_API int32_t zor_redis_dedup_is_duplicate(DedupHandle* handle, const char* dedup_id) {
  using Family = DedupFamily<int32_t>;
  std::string_view id = dedup_id ? std::string_view(dedup_id, std::strlen(dedup_id)) : std::string_view();
  return zor::capi::call<Family>(
      handle, {dedup_id},
      [&](DedupHandle& h) {
        return with_window<int32_t>(h, [&](zor::bus::RedisStreamDedup& d) { return d.is_duplicate(id) ? 1 : 0; });
      },
      zor::capi::EarlyStep{[&]() -> std::optional<int32_t> {
        if (!zor::is_valid_utf8(id)) return -2;
        return std::nullopt;
      }});
}

ZOR_API uint64_t zor_redis_dedup_len(DedupHandle* handle) {
  return zor::capi::call<DedupFamily<uint64_t>>(handle, {}, [](DedupHandle& h) {
    return with_window<uint64_t>(h, [](zor::bus::RedisStreamDedup& d) { return uint64_t{d.len()}; });
  });
}

ZOR_API uint64_t zor_redis_dedup_capacity(DedupHandle* handle) {
  return zor::capi::call<DedupFamily<uint64_t>>(handle, {}, [](DedupHandle& h) {
    return with_window<uint64_t>(h, [](zor::bus::RedisStreamDedup& d) { return d.capacity(); });
  });
}

ZOR_API int32_t zor_redis_dedup_is_empty(DedupHandle* handle) {
  return zor::capi::call<DedupFamily<int32_t>>(handle, {}, [](DedupHandle& h) {
    return with_window<int32_t>(h, [](zor::bus::RedisStreamDedup& d) { return d.is_empty() ? 1 : 0; });
  });
}

ZOR_API void zor_redis_dedup_clear(DedupHandle* handle) {
  zor::capi::call<DedupFamily<int32_t>>(handle, {}, [](DedupHandle& h) {
    return with_window<int32_t>(h, [](zor::bus::RedisStreamDedup& d) {
      d.clear();
      return 0;
    });
  });
}

ZOR_API void zor_redis_dedup_free(DedupHandle* handle) {
  if (handle == nullptr) return;
  // A second free does nothing; a free whose callers did not leave in time
  // leaves the contents in place, unreachable.
  if (!zor::capi::mark_closing(handle->ctl)) return;
  if (!zor::capi::drain(handle->ctl)) return;
  std::lock_guard guard(handle->lock);
  handle->dedup.reset();
}

}  // extern "C"
