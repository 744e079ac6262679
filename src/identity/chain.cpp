#include "identity/chain.h"
#include "base/saturating.h"

#include <algorithm>

namespace zor::identity {

namespace {

TokenError err(TokenError::Kind k) { return TokenError{k}; }

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

Result<DelegationChain, TokenError> DelegationChain::from_bytes(std::span<const uint8_t> blob) {
  if (blob.empty()) return Err(err(TokenError::Kind::InvalidFormat));
  const size_t n = blob[0];
  if (n == 0 || n > kMaxChainLinks || blob.size() != 1 + kTokenLen * n) {
    return Err(err(TokenError::Kind::InvalidFormat));
  }
  DelegationChain chain;
  chain.links.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    chain.links.push_back(ZOR_TRY(PermissionToken::from_bytes(blob.subspan(1 + kTokenLen * i, kTokenLen))));
  }
  return chain;
}

std::vector<uint8_t> DelegationChain::to_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(1 + kTokenLen * links.size());
  out.push_back(static_cast<uint8_t>(links.size()));
  for (const auto& t : links) {
    const auto b = t.to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

Result<void, TokenError> DelegationChain::verify_at(uint64_t now, const ChainVerifyParams& p) const {
  if (links.empty()) return Err(err(TokenError::Kind::InvalidFormat));
  const auto& roots = p.trusted_roots;
  if (std::find(roots.begin(), roots.end(), links.front().issuer) == roots.end()) {
    return Err(err(TokenError::Kind::NotAuthorized));
  }
  if (links.back().subject != p.leaf_subject) return Err(err(TokenError::Kind::NotAuthorized));

  for (const auto& link : links) {
    if (p.check_signatures && !link.verify_signature()) return Err(err(TokenError::Kind::InvalidSignature));
    if (now < saturating_sub(link.not_before, p.skew_secs)) return Err(err(TokenError::Kind::NotYetValid));
    if (now >= saturating_add(link.not_after, p.skew_secs)) return Err(err(TokenError::Kind::Expired));
    if (link.window() > kMaxTokenTtl) return Err(err(TokenError::Kind::TtlTooLong));
    const uint32_t floor = p.floors ? p.floors->get(link.issuer).value_or(0) : 0;
    if (link.issuer_generation < floor) return Err(err(TokenError::Kind::Revoked));
    if ((link.scope & p.required_scope) != p.required_scope) return Err(err(TokenError::Kind::NotAuthorized));
    if (!link.is_wildcard() && link.channel_hash != p.channel_hash) return Err(err(TokenError::Kind::NotAuthorized));
  }

  for (size_t i = 1; i < links.size(); ++i) {
    const auto& prev = links[i - 1];
    const auto& next = links[i];
    if (next.issuer != prev.subject) return Err(err(TokenError::Kind::NotAuthorized));
    if ((prev.scope & scope::kDelegate) == 0) return Err(err(TokenError::Kind::DelegationNotAllowed));
    if (next.delegation_depth >= prev.delegation_depth) return Err(err(TokenError::Kind::NotAuthorized));
    if (next.not_before < prev.not_before || next.not_after > prev.not_after) {
      return Err(err(TokenError::Kind::NotAuthorized));
    }
  }
  return {};
}

}  // namespace zor::identity
