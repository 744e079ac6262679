// Field decoders of the compact sensing records (interest registrations and
// sensing records) and the owner-certificate field.
//
// The records are read field by field, and the caller tracks how many fields
// the record still holds: when none is left a decoder reports the field
// absent (nullopt) without reading, and the caller takes the field's
// default. Lists are never reserved by a count read off the wire beyond what
// the remaining input could hold.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/compact.h"
#include "base/error.h"
#include "capability/announcement.h"

namespace zor::capability {

// The scope of a sensing interest: a variant tag, then its payload.
struct SensingScope {
  enum class Kind : uint8_t { Everywhere = 0, Node = 1, Nodes = 2, Id32 = 3, Pairs = 4 };
  Kind kind = Kind::Everywhere;
  uint64_t node = 0;                                      // Node
  std::vector<uint64_t> nodes;                            // Nodes
  std::array<uint8_t, 32> id{};                           // Id32
  std::vector<std::pair<std::string, std::string>> pairs;  // Pairs (UTF-8 texts)

  friend bool operator==(const SensingScope&, const SensingScope&) = default;
};

// A choice value: a variant tag and, for some tags, a u16.
struct ChoiceValue {
  uint32_t tag = 0;
  std::optional<uint16_t> value;
  friend bool operator==(const ChoiceValue&, const ChoiceValue&) = default;
};

// Largest list a sensing scope reserves for up front, by element kind.
inline constexpr size_t kScopeNodePrealloc = 131072;
inline constexpr size_t kScopePairPrealloc = 21845;

// Each decoder counts one field off `fields_left` when it reads; nullopt
// means the record had no field left.
Result<std::optional<SensingScope>, CompactError> decode_sensing_scope(CompactReader& r, size_t& fields_left);
// Tags 0-3; tags 1 and 3 carry a u16.
Result<std::optional<ChoiceValue>, CompactError> decode_four_way_choice(CompactReader& r, size_t& fields_left);
// Tags 0-5; tag 1 carries a u16.
Result<std::optional<ChoiceValue>, CompactError> decode_six_way_choice(CompactReader& r, size_t& fields_left);
// A byte string of exactly 156 bytes.
Result<std::optional<OwnerCert>, CompactError> decode_owner_cert_field(CompactReader& r, size_t& fields_left);

void encode_sensing_scope(const SensingScope& s, CompactWriter& w);

}  // namespace zor::capability
