// How results leave the library: strings and byte buffers handed to the host
// are plain malloc blocks, so zor_free_string and zor_free_bytes release
// exactly what these functions made, whatever allocator the C++ side uses.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zor::capi {

// Hands `text` to the caller as a NUL-terminated heap string of exactly
// length + 1 bytes: *out_ptr gets its address, *out_len its length without
// the NUL. Returns 0; -1 when an out-parameter is null; -99 when the text
// holds a NUL byte (or cannot be allocated). On failure neither
// out-parameter is written. The text is consumed in every case.
int32_t write_string_out(std::string text, char** out_ptr, uint64_t* out_len) noexcept;

// Hands a copy of `data` to the caller as a heap block of exactly its
// length, released with zor_free_bytes(ptr, len). An empty result is a null
// pointer with length 0. Returns 0, or -1 when an out-parameter is null, -99
// when the block cannot be allocated; on failure nothing is written.
int32_t write_bytes_out(std::span<const uint8_t> data, uint8_t** out_ptr, uint64_t* out_len) noexcept;

// A malloc copy of `s` plus a NUL, or null when it cannot be allocated.
char* malloc_c_string(std::string_view s) noexcept;

// Copies `text` and a NUL into out[0..cap) when text.size() < cap. False,
// with `out` untouched, when it does not fit.
bool copy_with_nul(std::string_view text, char* out, uint64_t cap) noexcept;

}  // namespace zor::capi
