// The handshake that brings up one session: Noise NKpsk0 with the caller's
// prologue (the link's is empty; a mesh node binds the pair of node ids)
// and empty payloads, each message carried unsealed in a 116-byte
// handshake packet (68-byte header + 48 bytes).
//
//   initiator: sends message 1 to the peer's address and takes message 2
//              from exactly that address; within an attempt the same
//              message 1 goes out again after growing, jittered gaps
//              (timers.h) until answered, and the Noise state and the
//              packet are kept across attempts, so a message 2 answering
//              any earlier copy of message 1 completes the handshake.
//   responder: takes message 1 from any address (each source paced before
//              Noise by the gate), answers it, and so learns the peer;
//              every attempt starts from a fresh Noise state, made as the
//              previous attempt ends: it reads a message 1 from its call
//              to the end of its last attempt, pauses included.
//
// The Noise steps run on the socket's receive loop (as the registration's
// taker), which installs the new session before it reads another datagram
// and sends message 2 right after: no packet of a fresh session can arrive
// ahead of its session. The driver task only sends message 1 and keeps the
// attempts and their clocks (timers.h).
//
// start_initiator / start_responder register with the gate at once (not
// when the returned task first runs), so nothing that arrives after the
// call is missed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/duration.h"
#include "base/error.h"
#include "crypto/secret.h"
#include "crypto/x25519.h"
#include "net/session/handshake_gate.h"
#include "base/socket_addr.h"
#include "net/udp_transport.h"
#include "rt/task.h"
#include "wire/session_keys.h"

namespace zor::net::session {

// Why a handshake failed. The link shows it as the bus adapter error of
// the same kind; the texts are the system's.
struct HandshakeError {
  enum class Kind { Fatal, Connection };
  Kind kind = Kind::Connection;
  std::string message;

  // A responder's timeout says what it saw instead of a message 1 it could
  // read, so that a caller can word it in its own terms: the latest
  // datagram that did not decrypt (its source and the Noise error; wins
  // for the rest of the handshake once one was seen), else the latest
  // source the pacer refused.
  enum class Cause { None, Undecrypted, Paced };
  Cause cause = Cause::None;
  std::optional<SocketAddr> cause_source;
  std::string cause_detail;  // Undecrypted: the Noise error's text

  static HandshakeError fatal(std::string m) { return {Kind::Fatal, std::move(m)}; }
  static HandshakeError connection(std::string m) { return {Kind::Connection, std::move(m)}; }
};

struct HandshakeAttempts {
  Duration timeout = Duration::from_secs(5);  // the wait of one attempt
  uint64_t retries = 3;                       // the most attempts made (at least one)
  // After failed attempt n the driver pauses min(n x retry_step, 5 s).
  Duration retry_step = Duration::from_millis(100);
  // The first gap before message 1 is repeated within an attempt (then
  // doubling, jittered: handshake_repeat_gap); the largest duration sends
  // one message 1 per attempt.
  Duration repeat_first = Duration::from_millis(250);
};

struct HandshakeOutcome {
  wire::SessionKeys keys;
  SocketAddr peer;
  // Responder only: the Noise message 1 it answered and the handshake
  // packet of its answer (kept on record by the gate, so that a copy of
  // that message 1 retransmitted by an initiator whose message 2 was lost
  // is answered again).
  Bytes answered_message;
  Bytes answer_packet;
};

// Puts the session of a completed handshake in place; runs on the receive
// loop, before message 2 is sent (responder) or the next datagram is read.
using SessionInstaller = std::function<void(const HandshakeOutcome&)>;

// The initiator registers with the gate for one attempt at a time; a newer
// wait for the same address displaces it, which fails that attempt with
// "handshake registration displaced" (retried while attempts remain).
rt::Task<Result<HandshakeOutcome, HandshakeError>> start_initiator(crypto::Key32 psk, crypto::PublicKey32 peer_static,
                                                                   SocketAddr peer, HandshakeAttempts attempts,
                                                                   std::shared_ptr<UdpTransport> transport,
                                                                   std::shared_ptr<HandshakeGate> gate,
                                                                   SessionInstaller install,
                                                                   std::vector<uint8_t> prologue = {});

// The responder listens for the whole handshake, alone or beside other
// responders of the socket (HandshakeGate::Listen).
rt::Task<Result<HandshakeOutcome, HandshakeError>> start_responder(
    crypto::Key32 psk, crypto::StaticKeypair keypair, HandshakeAttempts attempts, std::shared_ptr<HandshakeGate> gate,
    SessionInstaller install, std::vector<uint8_t> prologue = {},
    HandshakeGate::Listen mode = HandshakeGate::Listen::Alone);

}  // namespace zor::net::session
