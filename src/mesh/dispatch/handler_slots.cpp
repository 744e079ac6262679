#include "mesh/dispatch/handler_slots.h"

#include "mesh/fold_registry.h"

namespace zor::mesh {

void FoldEntityHandler::handle_entity_message(const identity::EntityId& sender, Bytes event) {
    auto routed = folds_->route(event.span(), sender);
    if (routed) {
        applied_.fetch_add(1, std::memory_order_relaxed);
    } else if (routed.error().kind == FoldRouteError::Kind::Refused) {
        refused_.fetch_add(1, std::memory_order_relaxed);
    } else {
        unrouted_.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace zor::mesh
