#pragma once
// FoldRegistry: the node's table from fold kind to the handler that checks
// and applies records of that kind. Inbound fold records are routed through
// it; the node's fold statistics are collected through it.
//
// A record starts with its fold kind as an unsigned LEB128 varint of at most
// three bytes (the third at most 3, so the kind fits 16 bits); the handler
// gets the whole record, varint included.
//
// Shape: a reader-writer lock around a hash map kind -> shared handler.
// Routing takes the handler's reference under the read lock and applies the
// record after releasing it, so applying never blocks registration or other
// routing. Statistics are read under the read lock.

#include "base/error.h"
#include "identity/entity.h"
#include "identity/fold_envelope.h"

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace zor::mesh {

using identity::FoldHandler;
using FoldStats = identity::FoldHandlerStats;

struct FoldRouteError {
    enum class Kind : std::uint8_t {
        MalformedKind,  // empty record, ends inside the varint, or over 65535
        UnknownKind,    // no handler for `fold_kind`
        Refused,        // the handler refused the record: `refused`
    };
    Kind kind = Kind::MalformedKind;
    std::uint16_t fold_kind = 0;
    identity::FoldIngestError refused;

    // "malformed fold kind prefix", "unknown fold kind 2", or the handler's
    // own text.
    std::string display() const;
};

class FoldRegistry {
public:
    // Inserts `handler` under its kind; a handler already there is replaced
    // (and released once no routing holds it).
    void register_handler(std::shared_ptr<FoldHandler> handler);

    // Routes one record to its kind's handler: the handler's status byte, or
    // why the record went nowhere or was refused.
    Result<std::uint8_t, FoldRouteError> route(std::span<const std::uint8_t> record,
                                               const identity::EntityId& signer) const;

    // The statistics of every handler that keeps them, in the map's order.
    // A handler without statistics is skipped; the others are still listed.
    std::vector<FoldStats> stats() const;

    std::size_t size() const;

private:
    mutable std::shared_mutex mu_;
    std::unordered_map<std::uint16_t, std::shared_ptr<FoldHandler>> handlers_;  // guarded by mu_
};

}  // namespace zor::mesh
