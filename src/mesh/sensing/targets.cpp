#include "mesh/sensing/targets.h"

#include <algorithm>

namespace zor::mesh::sensing {

namespace {

bool admits(const SensingScope& scope, const SensingCandidate& c, const Id32& audience) {
  using SK = SensingScope::Kind;
  switch (scope.kind) {
    case SK::Everywhere:
      return true;
    case SK::Node:
      return c.node_id == scope.node;
    case SK::Nodes:
      return std::find(scope.nodes.begin(), scope.nodes.end(), c.node_id) != scope.nodes.end();
    case SK::Id32:
      return std::find(c.groups.begin(), c.groups.end(), scope.id) != c.groups.end();
    case SK::Pairs:
      if (scope.pairs.empty()) return true;
      if (c.labels.empty()) return false;
      return std::all_of(scope.pairs.begin(), scope.pairs.end(), [&](const auto& p) {
        return std::any_of(c.labels.begin(), c.labels.end(), [&](const SensingCandidate::Label& l) {
          return l.key == p.first && l.value == p.second && l.issuer == audience;
        });
      });
  }
  return false;
}

}  // namespace

Result<SensingTargetPlan, SensingTargetError> select_sensing_targets(const SensingScope& scope,
                                                                     const SensingCardinality& cardinality,
                                                                     const std::vector<SensingCandidate>& candidates,
                                                                     const Id32& audience,
                                                                     const SensingTargetConfig& config) {
  SensingTargetPlan plan;
  if (scope.kind == SensingScope::Kind::Node) {
    plan.primary.push_back(scope.node);
    return plan;
  }
  std::vector<const SensingCandidate*> admitted;
  for (const auto& c : candidates)
    if (c.available && c.accepting && admits(scope, c, audience)) admitted.push_back(&c);
  const uint64_t n = admitted.size();
  std::stable_sort(admitted.begin(), admitted.end(),
                   [](const SensingCandidate* a, const SensingCandidate* b) { return a->rank_key < b->rank_key; });
  auto bounded = [&](uint64_t c) { return std::min(std::max(c, config.default_targets), config.max_targets); };
  uint64_t k = 0;
  switch (cardinality.kind) {
    case SensingCardinality::Kind::Default:
      k = config.default_targets;
      break;
    case SensingCardinality::Kind::Target:
      k = bounded(cardinality.count);
      break;
    case SensingCardinality::Kind::All:
      if (n > config.max_all_targets) {
        return Err(SensingTargetError{SensingTargetError::Kind::TooManyCandidates, n, config.max_all_targets});
      }
      k = n;
      break;
    case SensingCardinality::Kind::StrictTarget:
      if (cardinality.count > config.max_targets) {
        return Err(
            SensingTargetError{SensingTargetError::Kind::TargetAboveMaximum, cardinality.count, config.max_targets});
      }
      k = bounded(cardinality.count);
      break;
  }
  const uint64_t primaries = std::min(k, n);
  for (uint64_t i = 0; i < primaries; ++i) plan.primary.push_back(admitted[i]->node_id);
  const uint64_t standbys = std::min(n - primaries, config.standby_targets);
  for (uint64_t i = 0; i < standbys; ++i) plan.standby.push_back(admitted[primaries + i]->node_id);
  return plan;
}

}  // namespace zor::mesh::sensing
