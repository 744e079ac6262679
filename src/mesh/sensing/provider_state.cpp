#include "mesh/sensing_state.h"

namespace zor::mesh {

size_t SensingProviderState::drop_unsubscribed_registrations(sensing::Instant now) {
  if (!engine) return 0;
  size_t dropped = 0;
  for (auto it = interest_registrations.begin(); it != interest_registrations.end();) {
    bool live = false;
    for (uint64_t origin : it->second.origins) {
      const sensing::SensingStreamKey key{it->first.first, it->first.second, origin};
      if (!engine->table().live_subscribers(key, now).empty()) {
        live = true;
        break;
      }
    }
    if (live) {
      ++it;
    } else {
      it = interest_registrations.erase(it);
      ++dropped;
    }
  }
  return dropped;
}

}  // namespace zor::mesh
