// The polling exports: zor_poll (JSON request and response in the caller's
// buffer), zor_poll_ex (a native result the library allocates) and
// zor_free_poll_result.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "bus/poll_json.h"
#include "capi/bus_handle.h"
#include "capi/out.h"
#include "capi/runtime.h"
#include "zor/zor.h"

namespace {

using zor::capi::BusCode;
using zor::capi::BusFamily;
using zor::capi::call;
using zor::capi::code;

// The smallest buffer zor_poll accepts: it always holds the buffer-too-small
// object when the request's cursor has at most 124 plain characters.
constexpr uint64_t kMinPollBuffer = ZOR_POLL_MIN_BUFFER;

// The largest zor_poll_ex limit whose result array size (limit x 48 bytes)
// fits a signed 64-bit size.
constexpr uint64_t kMaxPollExLimit = static_cast<uint64_t>(INT64_MAX) / sizeof(ZorPollEvent);

// Stands in for the address of a zero-length id or payload: never read and
// never released (release skips zero lengths).
const uint8_t kEmptyPlaceholder = 0;

// Runs a poll on the handle's runtime. nullopt when this thread cannot block
// (it is inside one of the library's runtimes).
std::optional<zor::Result<zor::bus::PollResponse, zor::bus::ConsumerError>> run_poll(BusHandle& h,
                                                                                     zor::bus::PollRequest req) {
  return zor::capi::block_on_host(*h.runtime, h.bus->poll(std::move(req)));
}

void release_events(ZorPollEvent* events, uint64_t count) noexcept {
  if (events == nullptr) return;
  for (uint64_t i = 0; i < count; ++i) {
    if (events[i].id != nullptr && events[i].id_len != 0) std::free(const_cast<uint8_t*>(events[i].id));
    if (events[i].payload != nullptr && events[i].payload_len != 0)
      std::free(const_cast<uint8_t*>(events[i].payload));
  }
  std::free(events);
}

// A heap copy of exactly `bytes.size()` bytes; the placeholder when empty;
// null when it cannot be allocated.
const uint8_t* copy_block(std::string_view bytes) noexcept {
  if (bytes.empty()) return &kEmptyPlaceholder;
  auto* block = static_cast<uint8_t*>(std::malloc(bytes.size()));
  if (block != nullptr) std::memcpy(block, bytes.data(), bytes.size());
  return block;
}

// What zor_poll_ex hands out, released in full unless handed over.
struct NativeResult {
  ZorPollEvent* events = nullptr;
  uint64_t filled = 0;  // records whose copies exist
  char* next_id = nullptr;

  ~NativeResult() {
    release_events(events, filled);
    std::free(next_id);
  }

  // Fills the record; false (with what was built still owned here) when an
  // allocation fails.
  bool build(const zor::bus::PollResponse& resp) noexcept {
    const uint64_t count = resp.events.size();
    if (count == 0) return true;
    events = static_cast<ZorPollEvent*>(std::calloc(count, sizeof(ZorPollEvent)));
    if (events == nullptr) return false;
    for (const zor::bus::StoredEvent& ev : resp.events) {
      ZorPollEvent& rec = events[filled];
      rec.id = copy_block(ev.id);
      rec.payload = copy_block(ev.raw.view());
      rec.id_len = ev.id.size();
      rec.payload_len = ev.raw.size();
      ++filled;
      if (rec.id == nullptr || rec.payload == nullptr) return false;
      rec.insertion_ts = ev.insertion_ts;
      rec.shard_id = ev.shard_id;
    }
    return true;
  }

  void hand_over(ZorPollResult& out, bool has_more) noexcept {
    out.events = events;
    out.count = filled;
    out.next_id = next_id;
    out.has_more = has_more ? 1 : 0;
    events = nullptr;
    filled = 0;
    next_id = nullptr;
  }
};

}  // namespace

extern "C" {

ZOR_API int32_t zor_poll(BusHandle* handle, const char* request_json, char* out, uint64_t out_cap) {
  return call<BusFamily>(handle, {out}, [&](BusHandle& h) {
    std::optional<std::string_view> text;
    if (request_json != nullptr) text = std::string_view(request_json, std::strlen(request_json));
    auto request = zor::bus::poll_request_from_json(text);
    if (!request)
      return request.error().kind == zor::bus::PollRequestError::Kind::NotUtf8 ? code(BusCode::Utf8)
                                                                              : code(BusCode::Invalid);
    // A buffer below the minimum costs no bus work.
    if (out_cap < kMinPollBuffer) return code(BusCode::BufferTooSmall);

    std::optional<std::string> cursor = request->cursor;
    auto polled = run_poll(h, std::move(*request));
    if (!polled) return code(BusCode::Internal);
    if (!*polled) return code(BusCode::PollFailed);
    const zor::bus::PollResponse& resp = **polled;

    const std::string text_out = zor::bus::poll_response_json(resp.events, resp.next_id, resp.has_more);
    if (zor::capi::copy_with_nul(text_out, out, out_cap)) return zor::capi::count_or_too_large(text_out.size());

    // The events read are dropped; the small object echoes the request's
    // cursor so the caller can poll again with a larger buffer.
    std::string small;
    try {
      small = zor::bus::poll_buffer_too_small_json(resp.events.size(), cursor);
    } catch (...) {
      small = zor::bus::kPollBufferTooSmallFallback;
    }
    zor::capi::copy_with_nul(small, out, out_cap);
    return code(BusCode::BufferTooSmall);
  });
}

ZOR_API int32_t zor_poll_ex(BusHandle* handle, uint64_t limit, const char* cursor, ZorPollResult* out_result) {
  return call<BusFamily>(
      handle, {out_result},
      [&](BusHandle& h) {
        zor::bus::PollRequest request;
        request.limit = limit;
        if (cursor != nullptr) {
          // An empty or non-UTF-8 cursor reads as no cursor.
          std::string_view c(cursor, std::strlen(cursor));
          if (!c.empty() && zor::is_valid_utf8(c)) request.cursor = std::string(c);
        }
        auto polled = run_poll(h, std::move(request));
        if (!polled) return code(BusCode::Internal);
        if (!*polled) return code(BusCode::PollFailed);
        const zor::bus::PollResponse& resp = **polled;

        NativeResult result;
        if (!result.build(resp)) return code(BusCode::Internal);
        if (resp.next_id) {
          if (resp.next_id->find('\0') != std::string::npos) return code(BusCode::CursorNul);
          result.next_id = zor::capi::malloc_c_string(*resp.next_id);
          if (result.next_id == nullptr) return code(BusCode::Internal);
        }
        result.hand_over(*out_result, resp.has_more);
        return code(BusCode::Ok);
      },
      zor::capi::EarlyStep{[&]() -> std::optional<int32_t> {
        if (limit > kMaxPollExLimit) return code(BusCode::TooLarge);
        return std::nullopt;
      }});
}

ZOR_API void zor_free_poll_result(ZorPollResult* result) {
  if (result == nullptr) return;
  if (result->events != nullptr && result->count != 0) release_events(result->events, result->count);
  std::free(result->next_id);
  result->events = nullptr;
  result->count = 0;
  result->next_id = nullptr;
  result->has_more = 0;
}

}  // extern "C"
