// The JSON form of a permission token that the entry layers hand out:
// {"issuer_hex", "subject_hex", "scope" (the set bits by name, in bit order),
//  "channel_hash", "not_before", "not_after", "delegation_depth",
//  "issuer_generation", "nonce", "signature_hex"}, in this key order, hex in
// lowercase.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "identity/token.h"

namespace zor::identity {

// The names of the set scope bits, in bit order; unnamed bits are skipped.
std::vector<std::string_view> scope_words(uint32_t scope);
// The bit of one scope word, or none for a word that is not one of
// "publish", "subscribe", "admin", "delegate", "wildcard".
std::optional<uint32_t> scope_bit(std::string_view word);

nlohmann::ordered_json token_to_json(const PermissionToken& token);

}  // namespace zor::identity
