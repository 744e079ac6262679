#include "capi/out.h"

#include <cstdlib>
#include <cstring>

#include "capi/call.h"

namespace zor::capi {

int32_t write_string_out(std::string text, char** out_ptr, uint64_t* out_len) noexcept {
  if (out_ptr == nullptr || out_len == nullptr) return code(BusCode::Null);
  if (text.find('\0') != std::string::npos) return code(BusCode::Internal);
  char* s = malloc_c_string(text);
  if (s == nullptr) return code(BusCode::Internal);
  *out_ptr = s;
  *out_len = text.size();
  return code(BusCode::Ok);
}

int32_t write_bytes_out(std::span<const uint8_t> data, uint8_t** out_ptr, uint64_t* out_len) noexcept {
  if (out_ptr == nullptr || out_len == nullptr) return code(BusCode::Null);
  if (data.empty()) {
    *out_ptr = nullptr;
    *out_len = 0;
    return code(BusCode::Ok);
  }
  auto* block = static_cast<uint8_t*>(std::malloc(data.size()));
  if (block == nullptr) return code(BusCode::Internal);
  std::memcpy(block, data.data(), data.size());
  *out_ptr = block;
  *out_len = data.size();
  return code(BusCode::Ok);
}

char* malloc_c_string(std::string_view s) noexcept {
  auto* block = static_cast<char*>(std::malloc(s.size() + 1));
  if (block == nullptr) return nullptr;
  if (!s.empty()) std::memcpy(block, s.data(), s.size());
  block[s.size()] = '\0';
  return block;
}

bool copy_with_nul(std::string_view text, char* out, uint64_t cap) noexcept {
  if (static_cast<uint64_t>(text.size()) >= cap) return false;
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return true;
}

}  // namespace zor::capi
