// ReplicationConfig: how one replicated channel is replicated. A plain value
// copied into every holder of the channel; the open path validates it before
// anything starts and compares it field by field when the channel is opened
// again.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace zor::vopex {

using NodeId = uint64_t;

// How the holders of a channel are chosen.
struct StandardPlacement {
  friend bool operator==(const StandardPlacement&, const StandardPlacement&) = default;
};
// An explicit list of holders: 1 to 16 node ids, no duplicates, in the
// caller's order (kept and compared in that order).
struct PinnedPlacement {
  std::vector<NodeId> nodes;
  friend bool operator==(const PinnedPlacement&, const PinnedPlacement&) = default;
};
// Holders must sit with the chain named by placement_metadata["colocate-with-strict"].
struct ColocationStrictPlacement {
  friend bool operator==(const ColocationStrictPlacement&, const ColocationStrictPlacement&) = default;
};
using PlacementStrategy = std::variant<StandardPlacement, PinnedPlacement, ColocationStrictPlacement>;

enum class UnderCapacityPolicy : uint8_t { Withdraw = 0, EvictOldest = 1 };

inline constexpr uint8_t kMinReplicationFactor = 1;
inline constexpr uint8_t kMaxReplicationFactor = 16;
inline constexpr uint64_t kMinHeartbeatMs = 100;
inline constexpr uint64_t kMaxHeartbeatMs = 300000;
inline constexpr size_t kMaxPinnedNodes = 16;

// The one failed rule of a validation, in rule order.
struct ReplicationConfigError {
  enum class Kind : uint8_t {
    FactorBelowMinimum,          // value
    FactorAboveMaximum,          // value
    HeartbeatBelowMinimum,       // value
    HeartbeatAboveMaximum,       // value
    BudgetFractionOutOfRange,    // fraction
    BackgroundFractionOutOfRange,  // fraction
    ColocationStrictWithoutKey,
    MetadataNotChainHash,        // key, value
    PinnedEmpty,
    PinnedTooMany,               // value = count
    PinnedDuplicate,             // value = the smallest duplicated id
    LeaderNotPinned,             // value = leader id
  };
  Kind kind = Kind::FactorBelowMinimum;
  uint64_t value = 0;
  float fraction = 0.0f;
  std::string key;           // MetadataNotChainHash only
  std::string offending;     // MetadataNotChainHash only

  // The rule's message, e.g. "replication factor 0 below minimum 1".
  std::string display() const;
  friend bool operator==(const ReplicationConfigError&, const ReplicationConfigError&) = default;
};

struct ReplicationConfig {
  uint8_t factor = 3;
  uint64_t heartbeat_ms = 500;
  PlacementStrategy placement = StandardPlacement{};
  std::optional<NodeId> leader_pinned;
  UnderCapacityPolicy on_under_capacity = UnderCapacityPolicy::Withdraw;
  // Share of the link the channel's sync traffic may use, in (0, 1].
  float replication_budget_fraction = 0.5f;
  // Share kept for background work, in [0, 1).
  float background_fraction = 0.3f;
  // Budget class carried in the channel's sync requests (0 to 3); never
  // validated, and no entry point sets it.
  uint8_t sync_mode = 0;
  // Sorted by key bytes. Only "colocate-with" and "colocate-with-strict" are
  // validated (each a chain hash: 16 lowercase hex digits).
  std::map<std::string, std::string, std::less<>> placement_metadata;

  // Pure; stops at the first failing rule.
  Result<void, ReplicationConfigError> validate() const;

  // Field by field; floats as numbers (a NaN never equals anything).
  friend bool operator==(const ReplicationConfig&, const ReplicationConfig&) = default;
};

// A 64-bit hash in lowercase hexadecimal with leading zeros: exactly 16
// characters "0"-"9" / "a"-"f".
bool is_chain_hash_text(std::string_view text) noexcept;

// A 32-bit float as its shortest round-trip decimal, never in exponent form:
// "0.5", "1", "-0", "NaN", "inf", "-inf".
std::string float_display(float value);

}  // namespace zor::vopex
