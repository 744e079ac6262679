#pragma once
// Reading a fixed record from JSON the way the authority files are written:
// an object with exactly the record's fields, or an array of the values in
// declared order, in which trailing optional fields may be left off. Only
// for .cpp files: this header pulls in the full JSON library.
//
// Texts: "unknown field `{}`, expected {}" (one of the names),
// "missing field `{}`", "invalid length {}, expected struct {} with {}
// elements", "invalid type: ..., expected ...". Repeated keys and trailing
// text are the strict reader's ("duplicate field `{}`" with a position).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zor::mesh::detail {

using Json = nlohmann::ordered_json;

// The record's values by field, in declared order; absent optional fields
// are null. `required` fields come first in `fields`.
Result<std::vector<Json>, std::string> record_fields(const Json& v, std::string_view struct_name,
                                                     std::span<const std::string_view> fields, std::size_t required);

Result<std::uint64_t, std::string> json_uint(const Json& v, unsigned bits);
// Hex text of exactly 32 bytes; a decoded length other than 32 is
// `wrong_len`; odd length or a bad digit is the hex decoder's text.
Result<std::array<std::uint8_t, 32>, std::string> json_hex32(const Json& v, std::string_view wrong_len);
Result<std::vector<std::uint8_t>, std::string> json_hex(const Json& v);

}  // namespace zor::mesh::detail
