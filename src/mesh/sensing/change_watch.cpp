#include "mesh/sensing/change_watch.h"

#include "mesh/sensing_state.h"

namespace zor::mesh::sensing {

rt::Task<uint64_t> wait_sensing_change(std::shared_ptr<SensingState> state, uint64_t seen) {
  for (;;) {
    // The ticket is taken before the counter is read, so a raise between
    // the read and the wait still wakes this task.
    const rt::Notify::Ticket ticket = state->changed_watchers.ticket();
    const uint64_t now = state->sensing_changed.load(std::memory_order_acquire);
    if (now != seen) co_return now;
    co_await state->changed_watchers.notified(ticket);
  }
}

}  // namespace zor::mesh::sensing
