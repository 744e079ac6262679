#include "vopex/replication_config.h"

#include <algorithm>
#include <array>
#include <span>
#include <charconv>
#include <cmath>
#include "base/hex.h"

#include "base/debug_text.h"

namespace zor::vopex {

namespace {

constexpr std::string_view kColocateWith = "colocate-with";
constexpr std::string_view kColocateWithStrict = "colocate-with-strict";

ReplicationConfigError fail(ReplicationConfigError::Kind kind, uint64_t value = 0) {
  ReplicationConfigError e;
  e.kind = kind;
  e.value = value;
  return e;
}

ReplicationConfigError fail_fraction(ReplicationConfigError::Kind kind, float f) {
  ReplicationConfigError e;
  e.kind = kind;
  e.fraction = f;
  return e;
}

// Rules 8 and 9: a present value under `key` must be a chain hash.
Result<void, ReplicationConfigError> check_chain_hash(const std::map<std::string, std::string, std::less<>>& meta,
                                                     std::string_view key) {
  auto it = meta.find(key);
  if (it == meta.end() || is_chain_hash_text(it->second)) return {};
  ReplicationConfigError e;
  e.kind = ReplicationConfigError::Kind::MetadataNotChainHash;
  e.key = it->first;
  e.offending = it->second;
  return Err(std::move(e));
}

}  // namespace

bool is_chain_hash_text(std::string_view text) noexcept {
  return text.size() == 16 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string float_display(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The shortest digits that read back as the same float ("3.4028235e+38"),
  // then written out positionally: 340282350000000000000000000000000000000.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc{}) return "NaN";
  const std::string_view sci(buf, static_cast<size_t>(end - buf));
  const size_t e_at = sci.find('e');
  std::string out;
  std::string_view mantissa = sci.substr(0, e_at);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view e = sci.substr(e_at + 1);
  if (e.front() == '+') e.remove_prefix(1);
  std::from_chars(e.data(), e.data() + e.size(), exp);
  const int n = static_cast<int>(digits.size());
  if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<size_t>(exp - (n - 1)), '0');
  } else if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else {
    out += digits.substr(0, static_cast<size_t>(exp) + 1);
    out += '.';
    out += digits.substr(static_cast<size_t>(exp) + 1);
  }
  return out;
}

std::string ReplicationConfigError::display() const {
  using K = Kind;
  switch (kind) {
    case K::FactorBelowMinimum:
      return "replication factor " + std::to_string(value) + " below minimum " + std::to_string(kMinReplicationFactor);
    case K::FactorAboveMaximum:
      return "replication factor " + std::to_string(value) + " above maximum " + std::to_string(kMaxReplicationFactor);
    case K::HeartbeatBelowMinimum:
      return "heartbeat_ms " + std::to_string(value) + " below minimum " + std::to_string(kMinHeartbeatMs) + " ms";
    case K::HeartbeatAboveMaximum:
      return "heartbeat_ms " + std::to_string(value) + " above maximum " + std::to_string(kMaxHeartbeatMs) + " ms";
    case K::BudgetFractionOutOfRange:
      return "replication_budget_fraction " + float_display(fraction) + " outside (0.0, 1.0] or non-finite";
    case K::BackgroundFractionOutOfRange:
      return "background_fraction " + float_display(fraction) + " outside [0.0, 1.0) or non-finite";
    case K::ColocationStrictWithoutKey:
      return "ColocationStrict placement requires placement_metadata[\"" + std::string(kColocateWithStrict) + "\"]";
    case K::MetadataNotChainHash:
      return "placement_metadata[" + debug_str(key) + "] = " + debug_str(offending) +
             " is not a 16-digit lowercase hex chain hash";
    case K::PinnedEmpty:
      return "PlacementStrategy::Pinned must list at least one NodeId";
    case K::PinnedTooMany:
      return "PlacementStrategy::Pinned has " + std::to_string(value) + " nodes; ceiling is " + std::to_string(kMaxPinnedNodes);
    case K::PinnedDuplicate:
      return "PlacementStrategy::Pinned contains duplicate NodeId " + hex_0x(value);
    case K::LeaderNotPinned:
      return "leader_pinned " + hex_0x(value) + " is not in the PlacementStrategy::Pinned set";
  }
  return {};
}

Result<void, ReplicationConfigError> ReplicationConfig::validate() const {
  using K = ReplicationConfigError::Kind;
  if (factor < kMinReplicationFactor) return Err(fail(K::FactorBelowMinimum, factor));
  if (factor > kMaxReplicationFactor) return Err(fail(K::FactorAboveMaximum, factor));
  if (heartbeat_ms < kMinHeartbeatMs) return Err(fail(K::HeartbeatBelowMinimum, heartbeat_ms));
  if (heartbeat_ms > kMaxHeartbeatMs) return Err(fail(K::HeartbeatAboveMaximum, heartbeat_ms));
  // Written so that NaN fails: every comparison with NaN is false.
  if (!(std::isfinite(replication_budget_fraction) && replication_budget_fraction > 0.0f &&
        replication_budget_fraction <= 1.0f)) {
    return Err(fail_fraction(K::BudgetFractionOutOfRange, replication_budget_fraction));
  }
  if (!(std::isfinite(background_fraction) && background_fraction >= 0.0f && background_fraction < 1.0f)) {
    return Err(fail_fraction(K::BackgroundFractionOutOfRange, background_fraction));
  }
  if (std::holds_alternative<ColocationStrictPlacement>(placement) &&
      !placement_metadata.contains(kColocateWithStrict)) {
    return Err(fail(K::ColocationStrictWithoutKey));
  }
  ZOR_TRY(check_chain_hash(placement_metadata, kColocateWith));
  ZOR_TRY(check_chain_hash(placement_metadata, kColocateWithStrict));
  const auto* pinned = std::get_if<PinnedPlacement>(&placement);
  if (pinned == nullptr) return {};
  if (pinned->nodes.empty()) return Err(fail(K::PinnedEmpty));
  if (pinned->nodes.size() > kMaxPinnedNodes) return Err(fail(K::PinnedTooMany, pinned->nodes.size()));
  // At most 16 ids: sorted on the stack, so validation allocates nothing.
  std::array<NodeId, kMaxPinnedNodes> buf{};
  const auto sorted = std::span(buf).first(pinned->nodes.size());
  std::copy(pinned->nodes.begin(), pinned->nodes.end(), sorted.begin());
  std::sort(sorted.begin(), sorted.end());
  if (auto dup = std::adjacent_find(sorted.begin(), sorted.end()); dup != sorted.end()) {
    return Err(fail(K::PinnedDuplicate, *dup));
  }
  if (leader_pinned && !std::binary_search(sorted.begin(), sorted.end(), *leader_pinned)) {
    return Err(fail(K::LeaderNotPinned, *leader_pinned));
  }
  return {};
}

}  // namespace zor::vopex
