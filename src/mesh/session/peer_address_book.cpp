#include "mesh/session/peer_address_book.h"

#include "platform/cpu.h"

namespace zor::mesh {

PeerAddressBook::PeerAddressBook() : addrs_(platform::default_shard_count()) {}

void PeerAddressBook::record(uint64_t node_id, const net::PeerAddr& addr) {
  // Refreshes repeat the same address on every opened packet: a shared
  // lock answers those, and only a change takes the write lock.
  if (addrs_.read(node_id, [&](const net::PeerAddr& held) { return held == addr; }).value_or(false)) return;
  addrs_.insert(node_id, addr);
}

std::optional<net::PeerAddr> PeerAddressBook::get(uint64_t node_id) const { return addrs_.get(node_id); }

bool PeerAddressBook::forget_if(uint64_t node_id, const net::PeerAddr& addr) {
  return addrs_.remove_if(node_id, [&](const net::PeerAddr& held) { return held == addr; }).has_value();
}

}  // namespace zor::mesh
