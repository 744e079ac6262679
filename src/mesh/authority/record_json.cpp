#include "mesh/authority/record_json.h"

#include "base/hex.h"

namespace zor::mesh::detail {
namespace {

std::string describe(const Json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    if (v.is_number_integer()) return "integer `" + v.dump() + "`";
    if (v.is_number_float()) return "floating point `" + v.dump() + "`";
    if (v.is_string()) return "string " + v.dump();
    if (v.is_array()) return "sequence";
    return "map";
}

std::string one_of(std::span<const std::string_view> fields) {
    std::string out = "one of ";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ", ";
        out += "`" + std::string(fields[i]) + "`";
    }
    return out;
}

}  // namespace

Result<std::vector<Json>, std::string> record_fields(const Json& v, std::string_view struct_name,
                                                     std::span<const std::string_view> fields, std::size_t required) {
    std::vector<Json> out(fields.size());
    const std::string expected =
        "struct " + std::string(struct_name) + " with " + std::to_string(fields.size()) + " elements";
    if (v.is_array()) {
        if (v.size() < required || v.size() > fields.size())
            return Err("invalid length " + std::to_string(v.size()) + ", expected " + expected);
        for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i];
        return out;
    }
    if (!v.is_object()) return Err("invalid type: " + describe(v) + ", expected struct " + std::string(struct_name));
    for (auto it = v.begin(); it != v.end(); ++it) {
        std::size_t at = fields.size();
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i] == it.key()) at = i;
        if (at == fields.size()) return Err("unknown field `" + it.key() + "`, expected " + one_of(fields));
        out[at] = it.value();
    }
    for (std::size_t i = 0; i < required; ++i)
        if (!v.contains(std::string(fields[i]))) return Err("missing field `" + std::string(fields[i]) + "`");
    return out;
}

Result<std::uint64_t, std::string> json_uint(const Json& v, unsigned bits) {
    const std::string name = "u" + std::to_string(bits);
    if (!v.is_number_unsigned()) {
        if (v.is_number_integer()) return Err("invalid value: integer `" + v.dump() + "`, expected " + name);
        return Err("invalid type: " + describe(v) + ", expected " + name);
    }
    const std::uint64_t x = v.get<std::uint64_t>();
    if (bits < 64 && x >> bits) return Err("invalid value: integer `" + v.dump() + "`, expected " + name);
    return x;
}

Result<std::vector<std::uint8_t>, std::string> json_hex(const Json& v) {
    if (!v.is_string()) return Err("invalid type: " + describe(v) + ", expected a hex string");
    auto bytes = hex_decode(v.get<std::string>());
    if (!bytes) return Err(bytes.error().display());
    return std::move(*bytes);
}

Result<std::array<std::uint8_t, 32>, std::string> json_hex32(const Json& v, std::string_view wrong_len) {
    auto bytes = json_hex(v);
    if (!bytes) return Err(bytes.error());
    if (bytes->size() != 32) return Err(std::string(wrong_len));
    std::array<std::uint8_t, 32> out;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

}  // namespace zor::mesh::detail
