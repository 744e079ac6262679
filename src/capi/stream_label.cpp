// Stream ids derived from labels, so that parties that agree on a label open
// the same stream without exchanging ids.
#include <cstring>

#include "base/hash.h"
#include "base/utf8.h"
#include "capi/call.h"
#include "capi/stream_label.h"
#include "zor/zor.h"

namespace zor::capi {

uint64_t stream_id_from_label(std::string_view label) noexcept {
  constexpr uint64_t kLow48 = (uint64_t{1} << 48) - 1;
  constexpr uint64_t kLabelTag = uint64_t{2} << 48;
  return (xxh3_64(label) & kLow48) | kLabelTag;
}

}  // namespace zor::capi

extern "C" ZOR_API int32_t zor_stream_id_from_label(const char* label, uint64_t* out) {
  using namespace zor::capi;
  if (label == nullptr || out == nullptr) return code(BusCode::Null);
  std::string_view text(label, std::strlen(label));
  if (!zor::is_valid_utf8(text)) return code(BusCode::Utf8);
  *out = stream_id_from_label(text);
  return code(BusCode::Ok);
}
