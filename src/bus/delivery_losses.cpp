#include "bus/delivery_losses.h"

#include <algorithm>
#include <utility>

#include "bus/bus_counters.h"

namespace zor::bus {

void DeliveryLosses::record(uint64_t events, AdapterError why) {
  if (events == 0) return;
  std::lock_guard<std::mutex> lk(mu_);
  lost_ = saturating_add(lost_, events);
  last_ = std::move(why);
}

uint64_t DeliveryLosses::reported() const {
  std::lock_guard<std::mutex> lk(mu_);
  return reported_;
}

std::optional<DeliveryLosses::Report> DeliveryLosses::report_since(uint64_t mark) {
  std::lock_guard<std::mutex> lk(mu_);
  if (lost_ <= mark || !last_) return std::nullopt;
  reported_ = std::max(reported_, lost_);
  return Report{lost_ - mark, *last_};
}

}  // namespace zor::bus
