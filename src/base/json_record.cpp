#include "base/json_record.h"

#include <nlohmann/json.hpp>

namespace zor {

namespace {

std::string kind_of(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::null: return "null";
    case JsonValue::value_t::boolean: return "boolean";
    case JsonValue::value_t::number_integer:
    case JsonValue::value_t::number_unsigned: return "integer";
    case JsonValue::value_t::number_float: return "floating point";
    case JsonValue::value_t::string: return "string";
    case JsonValue::value_t::array: return "sequence";
    default: return "map";
  }
}

std::string invalid(const JsonField& f, std::string_view expected) {
  return "invalid type: " + kind_of(*f.value) + ", expected " + std::string(expected) + " for `" +
         std::string(f.name) + "`";
}

// Missing, null-as-absent, or a value to read.
enum class Presence { Absent, Missing, Present };
Presence presence(const JsonField& f) {
  if (f.value == nullptr) return f.required ? Presence::Missing : Presence::Absent;
  if (f.value->is_null() && f.null_is_absent) return f.required ? Presence::Missing : Presence::Absent;
  return Presence::Present;
}
std::string missing(const JsonField& f) { return "missing field `" + std::string(f.name) + "`"; }

Result<uint64_t, std::string> read_uint(const JsonValue& v, unsigned bits, const JsonField& f) {
  uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<uint64_t>();
  } else if (v.is_number_integer()) {
    const int64_t s = v.get<int64_t>();
    if (s < 0) return Err("invalid value: integer `" + std::to_string(s) + "` for `" + std::string(f.name) + "`");
    n = static_cast<uint64_t>(s);
  } else {
    return Err(invalid(f, "an unsigned integer"));
  }
  if (bits < 64 && n >> bits != 0)
    return Err("invalid value: integer `" + std::to_string(n) + "` out of range for `" + std::string(f.name) + "`");
  return n;
}

}  // namespace

Result<std::vector<const JsonValue*>, std::string> json_record_fields(const JsonValue& record,
                                                                      std::span<const std::string_view> names,
                                                                      size_t min_array_len,
                                                                      std::string_view record_name) {
  std::vector<const JsonValue*> out(names.size(), nullptr);
  if (record.is_object()) {
    for (auto it = record.begin(); it != record.end(); ++it) {
      for (size_t i = 0; i < names.size(); ++i) {
        if (it.key() == names[i]) out[i] = &it.value();
      }
    }
    return out;
  }
  if (record.is_array()) {
    if (record.size() < min_array_len || record.size() > names.size())
      return Err("invalid length " + std::to_string(record.size()) + ", expected struct " + std::string(record_name) +
                 " with " + std::to_string(names.size()) + " elements");
    for (size_t i = 0; i < record.size(); ++i) out[i] = &record[i];
    return out;
  }
  return Err("invalid type: " + kind_of(record) + ", expected struct " + std::string(record_name));
}

Result<std::optional<uint64_t>, std::string> json_field_uint(const JsonField& f, unsigned bits) {
  switch (presence(f)) {
    case Presence::Absent: return std::optional<uint64_t>();
    case Presence::Missing: return Err(missing(f));
    case Presence::Present: break;
  }
  auto n = read_uint(*f.value, bits, f);
  if (!n) return Err(std::move(n.error()));
  return std::optional<uint64_t>(*n);
}

Result<std::optional<bool>, std::string> json_field_bool(const JsonField& f) {
  switch (presence(f)) {
    case Presence::Absent: return std::optional<bool>();
    case Presence::Missing: return Err(missing(f));
    case Presence::Present: break;
  }
  if (!f.value->is_boolean()) return Err(invalid(f, "a boolean"));
  return std::optional<bool>(f.value->get<bool>());
}

Result<std::optional<std::string>, std::string> json_field_string(const JsonField& f) {
  switch (presence(f)) {
    case Presence::Absent: return std::optional<std::string>();
    case Presence::Missing: return Err(missing(f));
    case Presence::Present: break;
  }
  if (!f.value->is_string()) return Err(invalid(f, "a string"));
  return std::optional<std::string>(f.value->get<std::string>());
}

Result<std::optional<std::vector<std::string>>, std::string> json_field_strings(const JsonField& f) {
  switch (presence(f)) {
    case Presence::Absent: return std::optional<std::vector<std::string>>();
    case Presence::Missing: return Err(missing(f));
    case Presence::Present: break;
  }
  if (!f.value->is_array()) return Err(invalid(f, "a sequence of strings"));
  std::vector<std::string> out;
  for (const auto& e : *f.value) {
    if (!e.is_string()) return Err(invalid(f, "a sequence of strings"));
    out.push_back(e.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

Result<std::optional<std::vector<uint64_t>>, std::string> json_field_uints(const JsonField& f, unsigned bits) {
  switch (presence(f)) {
    case Presence::Absent: return std::optional<std::vector<uint64_t>>();
    case Presence::Missing: return Err(missing(f));
    case Presence::Present: break;
  }
  if (!f.value->is_array()) return Err(invalid(f, "a sequence of integers"));
  std::vector<uint64_t> out;
  for (const auto& e : *f.value) {
    auto n = read_uint(e, bits, f);
    if (!n) return Err(std::move(n.error()));
    out.push_back(*n);
  }
  return std::optional<std::vector<uint64_t>>(std::move(out));
}

}  // namespace zor
