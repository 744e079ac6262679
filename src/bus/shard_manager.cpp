#include "bus/shard_manager.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/duration.h"
#include "base/hash.h"

namespace zor::bus {

namespace {

// Builds the rings with ids 0 .. n-1 (position = id).
std::unique_ptr<const ShardTable> build_table(uint16_t num_shards, uint64_t capacity,
                                              const std::vector<std::shared_ptr<ShardMetrics>>* metrics) {
  auto table = std::make_unique<ShardTable>();
  table->shards.reserve(num_shards);
  table->stats.reserve(num_shards);
  table->index.reserve(num_shards);
  for (uint16_t id = 0; id < num_shards; ++id) {
    auto shard = std::make_shared<Shard>(id, capacity, metrics ? (*metrics)[id] : nullptr);
    table->stats.push_back(shard->stats());
    table->index.emplace(id, table->shards.size());
    table->shards.push_back(std::move(shard));
  }
  return table;
}

}  // namespace

ShardMapper::ShardMapper(std::vector<MappedShard> shards, ScalingPolicy policy)
    : shards_(std::move(shards)),
      policy_(policy),
      routing_table_(build_routing_table(shards_)) {}

std::vector<uint16_t> ShardMapper::build_routing_table(const std::vector<MappedShard>& shards) {
  double min_weight = std::numeric_limits<double>::max();
  bool any_active = false;
  for (const auto& s : shards) {
    if (s.state != ShardState::Active) continue;
    any_active = true;
    if (!std::isnan(s.weight) && s.weight < min_weight) min_weight = s.weight;
  }
  std::vector<uint16_t> out;
  if (!any_active) return out;
  for (const auto& s : shards)
    if (s.state == ShardState::Active && std::abs(s.weight - min_weight) < 0.1) out.push_back(s.id);
  return out;
}

ShardManager::ShardManager(uint16_t num_shards, uint64_t ring_capacity, BackpressureMode mode,
                           std::unique_ptr<const ShardTable> table, std::unique_ptr<ShardMapper> mapper)
    : mode_(mode), table_(std::move(table)), ring_capacity_(ring_capacity), mapper_(std::move(mapper)),
      num_shards_(num_shards) {
  if (!mapper_) {
    placements_.reserve(num_shards_);
    for (uint16_t id = 0; id < num_shards_; ++id)
      placements_.push_back(Placement{id, id < table_->shards.size() ? id : Placement::kNone});
    return;
  }
  const auto& ids = mapper_->routing_table();
  placements_.reserve(ids.size());
  for (uint16_t id : ids) {
    auto pos = position_in(*table_, id);
    placements_.push_back(Placement{id, pos ? static_cast<uint16_t>(*pos) : Placement::kNone});
  }
}

std::shared_ptr<ShardManager> ShardManager::new_static(uint16_t num_shards, uint64_t ring_capacity,
                                                       BackpressureMode mode) {
  return std::make_shared<ShardManager>(num_shards, ring_capacity, mode,
                                        build_table(num_shards, ring_capacity, nullptr), nullptr);
}

Result<std::shared_ptr<ShardManager>, ConfigError> ShardManager::new_with_scaling(uint16_t num_shards,
                                                                                  uint64_t ring_capacity,
                                                                                  BackpressureMode mode,
                                                                                  ScalingPolicy policy) {
  policy.max_shards = std::max(policy.max_shards, policy.min_shards);
  policy.max_shards = std::max(policy.max_shards, num_shards);
  if (auto ok = policy.validate(); !ok) return Err(ok.error());

  std::vector<std::shared_ptr<ShardMetrics>> metrics;
  std::vector<MappedShard> mapped;
  metrics.reserve(num_shards);
  mapped.reserve(num_shards);
  for (uint16_t id = 0; id < num_shards; ++id) {
    auto m = std::make_shared<ShardMetrics>(id, ring_capacity);
    mapped.push_back(MappedShard{id, ShardState::Active, 0.0, monotonic_nanos(), m});
    metrics.push_back(std::move(m));
  }
  auto mapper = std::make_unique<ShardMapper>(std::move(mapped), policy);
  auto table = build_table(num_shards, ring_capacity, &metrics);
  return std::make_shared<ShardManager>(num_shards, ring_capacity, mode, std::move(table), std::move(mapper));
}

uint16_t ShardManager::route(uint64_t hash) const {
  if (!mapper_) return static_cast<uint16_t>(mul_high(hash, num_shards_));
  const auto& rt = mapper_->routing_table();
  if (rt.empty()) return kNoShard;
  return rt[mul_high(hash, rt.size())];
}

std::optional<size_t> ShardManager::position_in(const ShardTable& table, uint16_t shard_id) const {
  if (!mapper_) {
    if (shard_id < table.shards.size()) return shard_id;
    return std::nullopt;
  }
  auto it = table.index.find(shard_id);
  if (it == table.index.end()) return std::nullopt;
  return it->second;
}

std::vector<uint16_t> ShardManager::shard_ids() const {
  const ShardTable* t = table();
  std::vector<uint16_t> ids;
  ids.reserve(t->shards.size());
  for (const auto& s : t->shards) ids.push_back(s->id());
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool ShardManager::all_empty() const {
  for (const auto& s : table()->shards)
    if (s->locked([](RingBuffer& r) { return r.len(); }) != 0) return false;
  return true;
}

void ShardManager::wake_idle_drainers() const {
  auto t = table();
  for (const auto& s : t->shards) s->wake_idle_drainer();
}

}  // namespace zor::bus
