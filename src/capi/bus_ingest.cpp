// The five ingest exports. All run on the calling thread and return once the
// event sits in its shard's ring (or was refused); none waits for the bus's
// runtime.
#include <cstring>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/json_read.h"
#include "base/utf8.h"
#include "bus/event_json.h"
#include "capi/bus_handle.h"
#include "zor/zor.h"

namespace {

using zor::capi::BusCode;
using zor::capi::BusFamily;
using zor::capi::call;
using zor::capi::code;

constexpr zor::JsonReadOptions kReadOptions{zor::kJsonMaxDepth, zor::DuplicateKeys::LastWins};

// The byte run of a (data, len) pair whose length was checked non-negative.
std::string_view bytes_of(const uint8_t* data, int64_t len) {
  return {reinterpret_cast<const char*>(data), static_cast<size_t>(len)};
}

// zor_ingest_raw and zor_ingest_raw_ex.
int32_t ingest_raw(BusHandle& h, const uint8_t* data, int64_t len, ZorIngestResult* out) {
  if (len < 0) return code(BusCode::Invalid);
  const std::string_view bytes = bytes_of(data, len);
  if (!zor::is_valid_utf8(bytes)) return code(BusCode::Utf8);
  auto ok = h.bus->ingest_raw(zor::bus::RawEvent::from_bytes(zor::Bytes::copy_from(bytes)));
  if (!ok) return code(BusCode::Refused);
  if (out != nullptr) {
    out->shard_id = ok->shard_id;
    out->timestamp = ok->insertion_ts;
  }
  return code(BusCode::Ok);
}

}  // namespace

extern "C" {

ZOR_API int32_t zor_ingest(BusHandle* handle, const uint8_t* data, int64_t len) {
  return call<BusFamily>(handle, {data}, [&](BusHandle& h) {
    if (len < 0) return code(BusCode::Invalid);
    const std::string_view text = bytes_of(data, len);
    if (!zor::is_valid_utf8(text)) return code(BusCode::Utf8);
    auto value = zor::json_read(text, kReadOptions);
    if (!value) return code(BusCode::Invalid);
    auto payload = zor::bus::canonical_event_json(*value);
    if (!payload) return code(BusCode::Refused);
    auto ok = h.bus->ingest_raw(zor::bus::RawEvent::from_string(std::move(*payload)));
    return ok ? code(BusCode::Ok) : code(BusCode::Refused);
  });
}

ZOR_API int32_t zor_ingest_batch(BusHandle* handle, const char* json_array) {
  return call<BusFamily>(handle, {json_array}, [&](BusHandle& h) {
    const std::string_view text(json_array, std::strlen(json_array));
    if (!zor::is_valid_utf8(text)) return code(BusCode::Utf8);
    auto value = zor::json_read(text, kReadOptions);
    if (!value || !value->is_array()) return code(BusCode::Invalid);
    std::vector<zor::bus::RawEvent> events;
    events.reserve(value->size());
    for (const auto& element : *value) {
      // An element that cannot be written becomes an empty payload.
      auto payload = zor::bus::canonical_event_json(element);
      events.push_back(zor::bus::RawEvent::from_string(payload ? std::move(*payload) : std::string()));
    }
    return zor::capi::count_or_too_large(h.bus->ingest_raw_batch(std::move(events)));
  });
}

ZOR_API int32_t zor_ingest_raw(BusHandle* handle, const uint8_t* data, int64_t len) {
  return call<BusFamily>(handle, {data}, [&](BusHandle& h) { return ingest_raw(h, data, len, nullptr); });
}

ZOR_API int32_t zor_ingest_raw_ex(BusHandle* handle, const uint8_t* data, int64_t len, ZorIngestResult* out) {
  return call<BusFamily>(handle, {data}, [&](BusHandle& h) { return ingest_raw(h, data, len, out); });
}

ZOR_API int32_t zor_ingest_raw_batch(BusHandle* handle, const uint8_t* const* ptrs, const int64_t* lens,
                                     uint64_t count) {
  // A count of 0 is an empty batch whatever the arrays are (a C caller may
  // pass NULL for both), so the array checks come after it.
  return call<BusFamily>(
      handle, {},
      [&](BusHandle& h) {
        std::vector<zor::bus::RawEvent> events;
        events.reserve(count);
        for (uint64_t i = 0; i < count; ++i) {
          // Unusable entries are skipped without a report.
          if (ptrs[i] == nullptr || lens[i] < 0) continue;
          const std::string_view bytes = bytes_of(ptrs[i], lens[i]);
          if (!zor::is_valid_utf8(bytes)) continue;
          events.push_back(zor::bus::RawEvent::from_bytes(zor::Bytes::copy_from(bytes)));
        }
        return zor::capi::count_or_too_large(h.bus->ingest_raw_batch(std::move(events)));
      },
      zor::capi::EarlyStep{[&]() -> std::optional<int32_t> {
        if (count == 0) return code(BusCode::Ok);
        if (lens == nullptr || ptrs == nullptr) return code(BusCode::Null);
        return std::nullopt;
      }});
}

}  // extern "C"
