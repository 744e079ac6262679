// The one place that tells what an arriving datagram is. Every datagram of
// a session socket goes through sort_datagram before anyone looks at it:
//
//   first byte 0x10, at least 5 bytes      -> relay frame (no packet header
//                                             starts with 0x10: the magic's
//                                             low byte is 0x4F)
//   shorter than the 68-byte header        -> too short
//   magic, version or a length field wrong -> bad header
//   handshake flag                          -> handshake (unsealed Noise message)
//   heartbeat flag                          -> heartbeat (tag only)
//   anything else                           -> sealed (data or subprotocol)
//
// The handshake flag wins over the heartbeat flag, as it always has on
// this wire. Sorting reads the header only; nothing is authenticated yet.
#pragma once

#include <cstdint>
#include <span>

#include "wire/header.h"

namespace zor::net::session {

enum class DatagramKind { RelayFrame, TooShort, BadHeader, Handshake, Heartbeat, Sealed };

struct SortedDatagram {
  DatagramKind kind = DatagramKind::TooShort;
  wire::ZorHeader header;  // decoded for Handshake, Heartbeat and Sealed
};

SortedDatagram sort_datagram(std::span<const uint8_t> datagram) noexcept;

}  // namespace zor::net::session
