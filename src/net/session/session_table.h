// SessionTable: the established sessions of one socket, by session_id, and
// the handler that takes each one's opened packets.
//
// Writers (whoever completes or ends a handshake: the link, a mesh node)
// change the table under its lock and bump its version; the receive loop
// keeps its own copy, refreshed only when the version moved, so the
// per-packet path takes no lock: one atomic load and a lookup in a map the
// loop alone owns. A refresh takes only what changed since the reader's
// version (the table journals the ids of its last kJournal changes), so a
// node that gains sessions one by one pays for each once, not for the
// whole table at every installation; a reader further behind than the
// journal reaches takes the whole table. That copy also holds each session's receive state (its
// per-stream reliability modes) and the session's PacketCipher rx is used
// by the loop alone: one writer for everything a packet changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/socket_addr.h"
#include "net/peer_session.h"
#include "wire/header.h"
#include "wire/reliability.h"

namespace zor::net::session {

// What a session's owner does with the session's packets. Runs on the
// receive loop: must not block or wait.
class SessionHandler {
 public:
  virtual ~SessionHandler() = default;
  // One authenticated, fresh sealed packet. `stream` is the receive-side
  // reliability mode of its stream (created on the stream's first packet,
  // owned by the loop); `payload` is the opened payload, header.event_count
  // frames (wire::read_events / event_spans), sharing the datagram's
  // buffer. False when the handler refused the packet (counted as a drop).
  virtual bool on_packet(const wire::ZorHeader& header, wire::ReliabilityMode& stream, Bytes payload) = 0;
  // A packet or heartbeat of the session authenticated and was fresh,
  // arriving from `from`; runs before on_packet (for a sealed packet). The
  // owner learns where its peer is now from this.
  virtual void on_authenticated(const wire::ZorHeader& /*header*/, const net::PeerAddr& /*from*/) {}
  // The receive loop handled the datagrams that were ready (it is about to
  // wait or yield) and this handler took packets among them: wake-ups the
  // handler deferred while the batch ran (one per consumer, not one per
  // packet) are given now. Runs on the receive loop.
  virtual void on_batch_end() {}
};

struct SessionRegistration {
  std::shared_ptr<PeerSession> session;
  std::shared_ptr<SessionHandler> handler;
};

class SessionTable {
 public:
  // Adds the session, replacing one with the same id.
  void insert(SessionRegistration r);
  // True when the session was there.
  bool remove(uint64_t session_id);
  size_t size() const;

  // Moves whenever the table changes (acquire: a reader that sees a new
  // version sees the change).
  uint64_t version() const noexcept { return version_.load(std::memory_order_acquire); }
  // The sessions as of now, with the version they belong to.
  std::pair<std::vector<SessionRegistration>, uint64_t> snapshot() const;

  // What changed after version `seen`: each changed id (in the order of
  // the changes, an id possibly more than once) with its registration as of
  // now, none when it is gone. `whole` instead when `seen` is older than
  // the journal reaches (or newer than the table: a reader of another
  // table); `version` is what the reader has seen afterwards.
  struct Changes {
    std::vector<std::pair<uint64_t, std::optional<SessionRegistration>>> changed;
    std::optional<std::vector<SessionRegistration>> whole;
    uint64_t version = 0;
  };
  Changes changes_since(uint64_t seen) const;

  // Changes journalled by id; at most this many are kept.
  static constexpr size_t kJournal = 1024;

 private:
  void journal_locked(uint64_t session_id, uint64_t version);

  mutable std::mutex lock_;
  std::unordered_map<uint64_t, SessionRegistration> sessions_;  // guarded by lock_
  // (version after the change, session id), oldest first; guarded by lock_
  std::deque<std::pair<uint64_t, uint64_t>> journal_;
  std::atomic<uint64_t> version_{0};
};

}  // namespace zor::net::session
