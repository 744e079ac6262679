#include "mesh/sensing/expectations.h"

#include <iterator>

namespace zor::mesh::sensing {

bool AudienceExpectations::expect(const std::string& name, const InterestId& id, const AudienceExpectation& e,
                                  Instant now) {
  auto key = std::pair(name, id);
  auto it = map_.find(key);
  if (it != map_.end()) {
    it->second = e;
    return true;
  }
  if (map_.size() >= kMaxExpectations && (prune(now) == 0 || map_.size() >= kMaxExpectations)) return false;
  map_.emplace(std::move(key), e);
  return true;
}

std::optional<AudienceExpectation> AudienceExpectations::live(const std::string& name, const InterestId& id,
                                                              Instant now) const {
  auto it = map_.find(std::pair(name, id));
  if (it == map_.end() || it->second.deadline <= now) return std::nullopt;
  return it->second;
}

bool AudienceExpectations::take(const std::string& name, const InterestId& id) {
  return map_.erase(std::pair(name, id)) > 0;
}

size_t AudienceExpectations::prune(Instant now) {
  size_t n = 0;
  for (auto it = map_.begin(); it != map_.end();) {
    if (it->second.deadline <= now) {
      it = map_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

}  // namespace zor::mesh::sensing
