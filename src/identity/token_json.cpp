#include "identity/token_json.h"

#include <nlohmann/json.hpp>

#include "base/hex.h"

namespace zor::identity {

std::vector<std::string_view> scope_words(uint32_t scope) {
  std::vector<std::string_view> out;
  for (const auto& s : kScopeNames) {
    if ((scope & s.bit) != 0) out.push_back(s.name);
  }
  return out;
}

std::optional<uint32_t> scope_bit(std::string_view word) {
  for (const auto& s : kScopeNames) {
    if (s.name == word) return s.bit;
  }
  return std::nullopt;
}

nlohmann::ordered_json token_to_json(const PermissionToken& t) {
  nlohmann::ordered_json scope = nlohmann::ordered_json::array();
  for (auto w : scope_words(t.scope)) scope.push_back(std::string(w));
  nlohmann::ordered_json j;
  j["issuer_hex"] = t.issuer.hex();
  j["subject_hex"] = t.subject.hex();
  j["scope"] = std::move(scope);
  j["channel_hash"] = t.channel_hash;
  j["not_before"] = t.not_before;
  j["not_after"] = t.not_after;
  j["delegation_depth"] = t.delegation_depth;
  j["issuer_generation"] = t.issuer_generation;
  j["nonce"] = t.nonce;
  j["signature_hex"] = hex_encode(t.signature);
  return j;
}

}  // namespace zor::identity
