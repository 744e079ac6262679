// Reading helpers shared by the capability readers (.cpp files only: this
// header pulls in the full JSON library). Failure texts follow the reader
// conventions: "invalid type: {what}, expected {what}", "invalid value: ...",
// "invalid length {n}, expected {what}", "missing field `{}`",
// "duplicate field `{}`", "unknown variant `{}`, expected {}".
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zor::capability::detail {

using Json = nlohmann::ordered_json;

// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string describe(const Json& v);

inline std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// An unsigned integer of at most `bits` bits; `name` is "u8" ... "u64".
Result<uint64_t, std::string> read_uint(const Json& v, unsigned bits, std::string_view name);
Result<std::string, std::string> read_string(const Json& v);

inline std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }
inline std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

}  // namespace zor::capability::detail
