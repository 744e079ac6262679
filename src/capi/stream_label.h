// The 64-bit stream id of a label: the low 48 bits of the label's XXH3-64
// hash (seed 0) with the value 2 in the top 16 bits. Every implementation
// derives the same id from the same label bytes.
#pragma once

#include <cstdint>
#include <string_view>

namespace zor::capi {

uint64_t stream_id_from_label(std::string_view label) noexcept;

}  // namespace zor::capi
