// RouteFailover: keeps the routing table in step with the failure detector.
//
// When a peer P fails, every route that leads to P's address or through P's
// session loses that route at once:
//   - a learned route whose origin is P (packets went through P's session),
//   - a static route whose next hop is P's address (compared as PeerAddr:
//     a relayed route through another node at the same socket address is
//     not P's).
// When P comes back, one route to P is put back (static at P's address, or
// learned through P's own session when the session table says paths to P
// go through it).
//
// P's address is the one in the node's PeerAddressBook, the same record the
// failure detector refreshes; a failed peer missing from the book has
// nothing to repair. An event is stale, and dropped, when the session table
// now names another session for P than the event's (session id 0 skips this
// test), or when the detector's entry for P no longer has the event's
// generation (generation 0, or no installed check, skips that test).
//
// Reads and writes are optimistic: a view of an entry is taken under its
// shard's read lock, and the write (RoutingTable::update_if) happens only
// when the entry's stamp is still the view's. A failure repair makes up to
// 4 attempts per destination, a recovery install one. Once the table's
// change counter has wrapped, nothing is changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "mesh/session/peer_address_book.h"
#include "net/peer_addr.h"
#include "net/routing_table.h"

namespace zor::mesh {

// What the session table says of a peer that has an entry.
struct SessionHint {
  uint64_t session_id = 0;
  net::PeerAddr addr;        // the entry's current address
  bool via_session = false;  // paths to the peer go through its own session
};

using SessionResolver = std::function<std::optional<SessionHint>(uint64_t node_id)>;
// (node id, generation) -> does the detector's entry have that generation.
using GenerationCheck = std::function<bool(uint64_t node_id, uint64_t generation)>;

class RouteFailover {
 public:
  // At most this many tries per destination of one failure repair.
  static constexpr int kRepairAttempts = 4;

  RouteFailover(std::shared_ptr<net::RoutingTable> routes, std::shared_ptr<PeerAddressBook> addresses,
                SessionResolver session_resolver = {});
  RouteFailover(const RouteFailover&) = delete;
  RouteFailover& operator=(const RouteFailover&) = delete;

  // Installs the detector's generation check; the cell is set at most once
  // (a later offer is dropped and false returned).
  bool install_generation_check(GenerationCheck check);

  // P failed: removes the routes to and through it (head of this file).
  // Destinations are repaired in ascending order.
  void peer_failed(uint64_t peer, uint64_t session_id, uint64_t generation) {
    peer_failed(peer, session_id, generation, monotonic_now());
  }
  void peer_failed(uint64_t peer, uint64_t session_id, uint64_t generation, uint64_t now_ns);
  // P recovered: installs a 1-hop route to it at its current address unless
  // a fresh route at that address already serves it.
  void peer_recovered(uint64_t peer, uint64_t session_id, uint64_t generation) {
    peer_recovered(peer, session_id, generation, monotonic_now());
  }
  void peer_recovered(uint64_t peer, uint64_t session_id, uint64_t generation, uint64_t now_ns);

  // Calls of peer_failed that removed at least one route.
  uint64_t failure_repairs() const noexcept { return failure_repairs_.load(); }
  // Calls of peer_recovered that reached the table and completed.
  uint64_t recovery_installs() const noexcept { return recovery_installs_.load(); }

 private:
  static uint64_t monotonic_now() noexcept;
  bool generation_current(uint64_t peer, uint64_t generation) const;
  std::optional<SessionHint> resolve(uint64_t peer) const;

  const std::shared_ptr<net::RoutingTable> routes_;
  const std::shared_ptr<PeerAddressBook> addresses_;
  const SessionResolver session_resolver_;
  std::once_flag check_once_;
  GenerationCheck generation_check_;  // written once, before check_installed_ is set
  std::atomic<bool> check_installed_{false};
  std::atomic<uint64_t> failure_repairs_{0};
  std::atomic<uint64_t> recovery_installs_{0};
};

}  // namespace zor::mesh
