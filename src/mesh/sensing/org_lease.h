// Organisation capability bindings: an organisation client's audience lease
// holds, per capability it calls, one organisation-bound sensing plan for
// each provider node of that capability, so the providers' liveness reaches
// the client through the sensing paths.
//
// `bind_capability` reads the providers between two snapshots of the
// organisation state (retried once when they differ), keeps the previous
// binding's items that still hold their plan under the same audience and
// target, holds a plan for every new candidate (at most 32), and gives back
// the rest. `release` gives back every item. Each new item records an
// audience expectation: its provider is the one expected to sign it. The organisation state, the
// provider registry and the node directory are reached through an
// OrgLeaseEnv, so tests drive the lease without an organisation.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mesh/sensing/plan_ops.h"

namespace zor::mesh::sensing {

// BLAKE3 derive-key of the capability tag text ("zrpc:{service}").
Id32 org_capability_id(std::string_view tag);

struct OrgStateView {
  OrgProofSnapshot snapshot;
  Id32 org_id{};
};

struct OrgLeaseEnv {
  // The organisation state; nothing without a membership.
  std::function<std::optional<OrgStateView>()> org_state;
  // The entity ids of the providers of a capability valid at `unix_secs`.
  std::function<std::vector<Id32>(const Id32& capability, uint64_t unix_secs)> providers;
  // The node ids of known nodes with that entity id (this node included).
  std::function<std::vector<uint64_t>(const Id32& entity)> nodes_of;
  std::function<uint64_t()> unix_secs;
  std::function<Instant()> now;
};

struct OrgLeaseStats {
  std::atomic<uint64_t> org_bind_retries_exhausted{0};
  std::atomic<uint64_t> org_candidates_truncated{0};
  std::atomic<uint64_t> org_bind_capacity{0};
  std::atomic<uint64_t> org_bind_no_generation{0};
  std::atomic<uint64_t> org_bind_org_changed{0};
  std::atomic<uint64_t> org_bind_refused{0};
  std::atomic<uint64_t> org_items_stale{0};
  std::atomic<uint64_t> org_items_audience_changed{0};
  std::atomic<uint64_t> org_items_created{0};
  std::atomic<uint64_t> org_refresh_unscheduled{0};
  std::atomic<uint64_t> releases_queued{0};
};

struct OrgSensingBindingItem {
  std::shared_ptr<const SensingInterest> interest;
  InterestId interest_id{};
  SensingPlanKey key;
  PlanRelease release;
  uint64_t target = 0;
  uint64_t generation = 0;
};

struct OrgCapabilityBinding {
  OrgProofSnapshot snapshot;
  std::vector<OrgSensingBindingItem> items;
  std::shared_ptr<const std::vector<uint64_t>> candidates;  // ascending, unique, at most 32
  uint64_t binding_id = 0;
  Id32 commitment{};
};

enum class BindRefusal : uint8_t { OrgStateUnavailable = 0, TooManyBindings = 1 };

class OrgAudienceLease {
 public:
  static constexpr size_t kMaxBindings = 64;
  static constexpr size_t kMaxCandidates = 32;

  OrgAudienceLease(std::shared_ptr<const PlanContext> ctx, OrgLeaseEnv env, std::optional<Duration> window_a = {},
                   std::optional<Duration> window_b = {});
  ~OrgAudienceLease();
  OrgAudienceLease(const OrgAudienceLease&) = delete;
  OrgAudienceLease& operator=(const OrgAudienceLease&) = delete;

  Result<std::shared_ptr<const OrgCapabilityBinding>, BindRefusal> bind_capability(std::string_view tag);
  void release();

  std::shared_ptr<const OrgCapabilityBinding> binding(const Id32& capability) const;
  size_t size() const;
  uint64_t owner() const { return owner_; }
  OrgLeaseStats& stats() { return *stats_; }

 private:
  void give_back(const OrgSensingBindingItem& item);
  // The provider of a new item is expected to sign the item's stream: its
  // first attestation is taken from that signer only (another signer is
  // counted as `origin_rejected`), until a lease of the node has passed.
  void expect_provider(uint64_t target, const SensingInterest& interest, const InterestId& id, Instant now);
  // A binding was stored: the audience (this node's, of the binding's
  // commitment) is active under this lease while it has items, its expiry
  // one node lease from now; a binding without items leaves it pending.
  void update_audience(const std::shared_ptr<const OrgCapabilityBinding>& b);
  std::optional<OrgSensingBindingItem> hold(uint64_t candidate, const Id32& commitment, std::string_view tag);

  std::shared_ptr<const PlanContext> ctx_;
  OrgLeaseEnv env_;
  std::optional<Duration> window_a_;
  std::optional<Duration> window_b_;
  std::mutex bind_mu_;
  mutable std::mutex bindings_mu_;
  std::map<Id32, std::shared_ptr<const OrgCapabilityBinding>> bindings_;
  std::shared_ptr<OrgLeaseStats> stats_ = std::make_shared<OrgLeaseStats>();
  // The lease's owner id in the node's organisation-audience tables (a
  // binding slot of the node; 0 when the node's slots are exhausted).
  uint64_t owner_ = 0;
  // The audiences this lease entered in the node's tables; bindings_mu_.
  std::set<Id32> audiences_;
};

// The plan interval and refresh period of every item under a lease.
Duration org_item_interval(Duration sensing_lease);
Duration org_item_refresh_period(Duration sensing_lease);

}  // namespace zor::mesh::sensing
