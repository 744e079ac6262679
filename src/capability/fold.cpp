#include "capability/fold.h"

namespace zor::capability {

std::string FoldApplyError::display() const {
  if (kind == Kind::InvalidGeneration) return "invalid generation 0 from publisher " + std::to_string(value);
  return "restore refused: fold is non-empty (len=" + std::to_string(value) + ")";
}

void CapabilityTagIndex::insert(const CapabilityKey& key, const std::vector<std::string>& tags) {
  for (const auto& t : tags) by_tag_[t].insert(key);
}

void CapabilityTagIndex::remove(const CapabilityKey& key, const std::vector<std::string>& tags) {
  for (const auto& t : tags) {
    auto it = by_tag_.find(t);
    if (it == by_tag_.end()) continue;
    it->second.erase(key);
    if (it->second.empty()) by_tag_.erase(it);
  }
}

std::vector<CapabilityKey> CapabilityTagIndex::keys_with(const std::string& tag) const {
  auto it = by_tag_.find(tag);
  if (it == by_tag_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

}  // namespace zor::capability
