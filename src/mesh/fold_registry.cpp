#include "mesh/fold_registry.h"

#include "base/compact.h"

#include <mutex>
#include <utility>

namespace zor::mesh {

std::string FoldRouteError::display() const {
    switch (kind) {
        case Kind::MalformedKind:
            return "malformed fold kind prefix";
        case Kind::UnknownKind:
            return "unknown fold kind " + std::to_string(fold_kind);
        case Kind::Refused:
            return refused.display();
    }
    return "malformed fold kind prefix";
}

void FoldRegistry::register_handler(std::shared_ptr<FoldHandler> handler) {
    const std::uint16_t kind = handler->kind();
    std::shared_ptr<FoldHandler> replaced;  // released after the lock
    std::unique_lock<std::shared_mutex> lk(mu_);
    auto& slot = handlers_[kind];
    replaced = std::exchange(slot, std::move(handler));
}

Result<std::uint8_t, FoldRouteError> FoldRegistry::route(std::span<const std::uint8_t> record,
                                                         const identity::EntityId& signer) const {
    CompactReader r(record);
    auto kind = r.read_u16();
    if (!kind) return Err(FoldRouteError{FoldRouteError::Kind::MalformedKind, 0, {}});
    std::shared_ptr<FoldHandler> handler;
    {
        std::shared_lock<std::shared_mutex> lk(mu_);
        auto it = handlers_.find(*kind);
        if (it != handlers_.end()) handler = it->second;
    }
    if (!handler) return Err(FoldRouteError{FoldRouteError::Kind::UnknownKind, *kind, {}});
    auto status = handler->ingest(record, signer);
    if (!status) return Err(FoldRouteError{FoldRouteError::Kind::Refused, *kind, std::move(status).error()});
    return *status;
}

std::vector<FoldStats> FoldRegistry::stats() const {
    std::shared_lock<std::shared_mutex> lk(mu_);
    std::vector<FoldStats> out;
    out.reserve(handlers_.size());
    for (const auto& [kind, handler] : handlers_) {
        if (auto s = handler->stats()) out.push_back(*s);
    }
    return out;
}

std::size_t FoldRegistry::size() const {
    std::shared_lock<std::shared_mutex> lk(mu_);
    return handlers_.size();
}

}  // namespace zor::mesh
