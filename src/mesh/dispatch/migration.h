// The dispatch arm of migration messages (kind 0x0500): one encoded
// MigrationMessage per event.
//
// With a migration handler in the node's slot (held under its read lock for
// the whole packet), each event goes to the handler with the sender's node
// id. The messages it answers with are taken from the front of a queue: one
// addressed to this node goes straight back to the handler (this node's id
// as sender) and its answers join the back of the queue, at most
// kMaxLocalMigrationDeliveries times per inbound event (past that the
// message and the rest of the queue are dropped, counted: a handler that
// keeps talking to itself cannot hold the receive path); one for another
// node goes out as a pooled reply on that node's session, unless it has
// none, its path is partitioned or its address is blocked. A message with
// no bytes ends its queue. Handler refusals are dropped.
//
// Without a handler the node runs no compute runtime: a TakeSnapshot or
// SnapshotReady is answered, to its sender, with one MigrationFailed of the
// same daemon and the reason ComputeNotSupported, so the coordinator need
// not wait for this node; every other message (and every event the codec
// refuses) is dropped, counted.
#pragma once

#include <cstddef>

#include "mesh/dispatch/dispatch.h"

namespace zor::mesh {

inline constexpr size_t kMaxLocalMigrationDeliveries = 32;

Admission handle_migration_packet(InboundSessionHandler& session, const InboundPacket& packet,
                                  wire::ReliabilityMode& stream, bool held);

}  // namespace zor::mesh
