// Delegation chains: 1 to 8 permission tokens from a trusted root to a leaf,
// each link issued by the previous link's subject.
//
// Blob form: [0] link count n (1..8), then n 169-byte tokens, root first;
// exactly 1 + 169 n bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "identity/entity.h"
#include "identity/token.h"
#include "identity/token_cache.h"

namespace zor::identity {

inline constexpr size_t kMaxChainLinks = 8;

struct ChainVerifyParams {
  uint32_t required_scope = 0;  // 0 always passes the scope test
  uint64_t channel_hash = 0;
  EntityId leaf_subject;
  std::span<const EntityId> trusted_roots;
  const FloorMap* floors = nullptr;  // null: every floor is 0
  uint64_t skew_secs = 0;
  bool check_signatures = true;  // false only for links whose bytes were checked before
};

struct DelegationChain {
  std::vector<PermissionToken> links;  // root first

  static Result<DelegationChain, TokenError> from_bytes(std::span<const uint8_t> blob);
  std::vector<uint8_t> to_bytes() const;

  // Root, leaf, every link (signature, window with skew, length, floor,
  // scope, channel), then the linkage of consecutive links; the first
  // failure decides.
  Result<void, TokenError> verify(const ChainVerifyParams& p) const { return verify_at(unix_now_secs(), p); }
  Result<void, TokenError> verify_at(uint64_t now, const ChainVerifyParams& p) const;

  friend bool operator==(const DelegationChain&, const DelegationChain&) = default;
};

}  // namespace zor::identity
