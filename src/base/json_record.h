// Reading a JSON record of the entry layers: a JSON object whose members
// are matched to the record's fields by exact name (other members skipped),
// or a JSON array of the field values in field order. Repeated keys are the
// text reader's business (json_read refuses them by default).
//
// A field is a pointer into the parsed value: null when the field is
// missing; a pointer to a JSON null when it was given as null. The value
// readers below take a flag saying whether null stands for "absent".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace zor {

using JsonValue = nlohmann::ordered_json;

// The fields of `record` named `names`. An array must hold between
// `min_array_len` and names.size() values; anything but an object or an
// array fails. Failure texts name the fault ("invalid length 2, expected
// 3", "invalid type: ..., expected struct {record_name}").
Result<std::vector<const JsonValue*>, std::string> json_record_fields(const JsonValue& record,
                                                                      std::span<const std::string_view> names,
                                                                      size_t min_array_len,
                                                                      std::string_view record_name);

// A field's value read by type. Missing (or null when `null_is_absent`)
// gives nothing; `required` turns a missing field into "missing field".
struct JsonField {
  const JsonValue* value = nullptr;
  std::string_view name;
  bool null_is_absent = true;
  bool required = false;
};
// Unsigned integers of at most `bits` bits (negative, fractional and wider
// values fail).
Result<std::optional<uint64_t>, std::string> json_field_uint(const JsonField& f, unsigned bits);
Result<std::optional<bool>, std::string> json_field_bool(const JsonField& f);
Result<std::optional<std::string>, std::string> json_field_string(const JsonField& f);
Result<std::optional<std::vector<std::string>>, std::string> json_field_strings(const JsonField& f);
// An array of unsigned integers of at most `bits` bits each.
Result<std::optional<std::vector<uint64_t>>, std::string> json_field_uints(const JsonField& f, unsigned bits);

}  // namespace zor
