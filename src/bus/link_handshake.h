// The handshake that brings up a point-to-point link's session: Noise
// NKpsk0 with an empty prologue and empty payloads, each message carried
// unsealed in a 116-byte handshake packet (68-byte header + 48 bytes).
//
//   initiator: sends message 1 to the configured peer address and waits for
//              message 2 from exactly that address; the Noise state and the
//              packet are kept across attempts, so a message 2 answering
//              any earlier copy of message 1 completes the handshake.
//   responder: waits for message 1 from any address (each source paced
//              before Noise), answers it, and so learns the peer; every
//              attempt starts from a fresh Noise state.
//
// Both work in attempts bounded by handshake_timeout; after a failed
// attempt n the driver sleeps min(n x 100 ms, 5 s) and retries while
// n < handshake_retries. It runs inside LinkAdapter::init, before the
// adapter's receive task exists, so it is the only reader of the socket.
#pragma once

#include <memory>
#include <mutex>

#include "base/bytes.h"
#include "bus/adapter.h"
#include "bus/config.h"
#include "base/socket_addr.h"
#include "net/udp_transport.h"
#include "rt/task.h"
#include "wire/handshake_pacer.h"
#include "wire/session_keys.h"

namespace zor::bus {

// The link's pacing of inbound handshake datagrams: 1 s windows, at most
// 4096 sources tracked, 5 per source, 32 beyond that in total, 256 in all.
struct LinkHandshakePacer {
  static wire::HandshakePacerConfig link_config() { return wire::HandshakePacerConfig{}; }

  bool admit(const SocketAddr& source) {
    std::lock_guard<std::mutex> lk(lock);
    return pacer.admit(source);
  }

  std::mutex lock;
  wire::HandshakePacer pacer{link_config()};
};

struct LinkHandshakeOutcome {
  wire::SessionKeys keys;
  SocketAddr peer;
  // Responder only: the Noise message 1 it answered and the handshake
  // packet of its answer, so that a copy of that message 1 retransmitted by
  // an initiator whose message 2 was lost can be answered again.
  Bytes answered_message;
  Bytes answer_packet;
};

rt::Task<Result<LinkHandshakeOutcome, AdapterError>> run_link_handshake(LinkConfig settings,
                                                                        std::shared_ptr<net::UdpTransport> transport,
                                                                        std::shared_ptr<LinkHandshakePacer> pacer);

}  // namespace zor::bus
