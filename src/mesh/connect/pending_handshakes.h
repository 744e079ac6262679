// Handshakes in flight on a mesh node's socket, and how they map onto the
// session layer, which owns them (net/session/handshake_gate.h and
// handshake.h). The node builds no registry of its own:
//
//   pending handshakes      the gate's initiators, one per peer address; a
//                           newer wait for an address displaces the older,
//                           whose attempt then fails with "handshake
//                           registration displaced"
//   handshake inbox         the registration's taker: the socket's one
//                           receive loop hands it the initiator's message 2
//                           as it arrives and the Noise step runs there, so
//                           nothing is queued and no datagram can reach the
//                           wrong reader (before start too: the loop is the
//                           only reader of the socket from the first connect
//                           or accept on)
//   pending handshake guard the registration object: dropping it at the end
//                           of an attempt removes exactly its own entry
//   responder (accept)      a listening registration beside the others; an
//                           admitted message 1 is offered to each expected
//                           peer's responder until one reads it
//   pacing                  the gate's pacer, before any Noise work; known
//                           peers (recent handshakes) never draw on the
//                           budget all sources share
//   repeated message 1      the gate answers it again with the recorded
//                           message 2 of that peer address, before and
//                           after start
//   handshake datagram      wire::PacketBuilder::build_handshake (header with
//                           only magic, version, flag 0x10 and payload
//                           length set, then the Noise message); received
//                           datagrams are told apart by net/session/sorter.h
#pragma once

#include "net/session/handshake.h"
#include "net/session/handshake_gate.h"

namespace zor::mesh {

using PendingHandshakes = net::session::HandshakeGate;
using PendingHandshakeGuard = net::session::HandshakeRegistration;

}  // namespace zor::mesh
