#include "mesh/sensing/provider.h"

namespace zor::mesh::sensing {

void apply_sample(SensingAttestation& a, const std::optional<ProviderSample>& s) {
  const ProviderSample none;
  const ProviderSample& x = s ? *s : none;
  const auto kind = static_cast<uint8_t>(x.kind);
  a.event = SensingEvent{kind, x.kind == ProviderSample::Kind::Value ? x.value : uint16_t{0}};
  a.status = x.kind == ProviderSample::Kind::Observed ? 0 : x.kind == ProviderSample::Kind::Value ? 1 : 2;
  a.window = x.kind == ProviderSample::Kind::Observed ? std::optional<Duration>(x.observed) : std::nullopt;
}

uint64_t SensingProviderRegistry::put(const std::string& name, std::shared_ptr<SensingProvider> provider) {
  std::lock_guard lk(mu_);
  if (!provider) {
    providers_.erase(name);
    return 0;
  }
  const uint64_t g = next_generation_++;
  providers_[name] = Registration{std::move(provider), g};
  return g;
}

bool SensingProviderRegistry::remove(const std::string& name) {
  std::lock_guard lk(mu_);
  return providers_.erase(name) > 0;
}

std::optional<SensingProviderRegistry::Registration> SensingProviderRegistry::find(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = providers_.find(name);
  if (it == providers_.end()) return std::nullopt;
  return it->second;
}

bool SensingProviderRegistry::current_locked(const std::string& name, uint64_t generation) const {
  auto it = providers_.find(name);
  return it != providers_.end() && it->second.generation == generation;
}

size_t SensingProviderRegistry::size() const {
  std::lock_guard lk(mu_);
  return providers_.size();
}

}  // namespace zor::mesh::sensing
