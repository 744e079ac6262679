// Library-wide exports: the version text and the release functions for
// what the library hands out.
#include <cstdlib>
#include <cstring>

#include "zor/zor.h"

namespace {
constexpr char kVersion[] = "0.39.0";

void free_bytes(uint8_t* ptr, int64_t len) noexcept {
  if (ptr != nullptr && len > 0) std::free(ptr);
}
}  // namespace

extern "C" {

ZOR_API const char* zor_version(void) { return kVersion; }

ZOR_API void zor_free_string(char* s) {
  if (s == nullptr) return;
  // Overwriting the first byte makes a use after release read an empty
  // text rather than the old contents.
  s[0] = '\0';
  std::free(s);
}

ZOR_API void zor_free_bytes(uint8_t* ptr, int64_t len) { free_bytes(ptr, len); }
ZOR_API void zor_blob_free_buffer(uint8_t* ptr, int64_t len) { free_bytes(ptr, len); }
ZOR_API void zor_transport_free_buffer(uint8_t* ptr, int64_t len) { free_bytes(ptr, len); }

}  // extern "C"
