#include "capability/json_detail.h"

#include "base/debug_text.h"

namespace zor::capability::detail {

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + debug_str(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

Result<uint64_t, std::string> read_uint(const Json& v, unsigned bits, std::string_view name) {
  if (v.is_number_unsigned()) {
    const uint64_t x = v.get<uint64_t>();
    if (bits < 64 && (x >> bits) != 0) {
      return Err("invalid value: integer `" + std::to_string(x) + "`, expected " + std::string(name));
    }
    return x;
  }
  if (v.is_number_integer()) {
    return Err("invalid value: integer `" + std::to_string(v.get<int64_t>()) + "`, expected " + std::string(name));
  }
  return Err(invalid_type(v, name));
}

Result<std::string, std::string> read_string(const Json& v) {
  if (!v.is_string()) return Err(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<void, std::string> check_json_text(std::string_view text) {
  auto end = json_value_extent(text, 0, kKeepAll);
  if (!end) return Err(end.error().display());
  for (size_t i = *end; i < text.size(); ++i) {
    if (!json_ws(text[i])) return Err(json_error_at(text, i, "trailing characters").display());
  }
  return {};
}

}  // namespace zor::capability::detail
